"""Base classes of lumo plugins.

A plugin lives in the ledger as ``plugins/<name>/plugin/plugin.py`` and defines one
concrete class derived from :class:`PlanSource` (it serves the plans of a remote
configuration) or from :class:`Audience` (it compiles timesheets and receives them).
The plugin manager builds an instance by calling that class with five positional
arguments::

    cls(plugin_name, instance_name, config, defaults, state_dir)

- ``plugin_name``: the name of the plugin's directory;
- ``instance_name``: the name of this instance (for a remote configuration, its id);
- ``config``: the instance's settings, a dict (a remote's ``connection`` table);
- ``defaults``: a second settings dict (a remote's fixed vocabulary: the lists
  ``roles``, ``impacts``, ``modes`` and ``subjects`` that are not empty);
- ``state_dir``: a :class:`pathlib.Path` to a directory of the instance's own, which
  exists and outlives the instance.

TOML dates and times in the settings arrive as ``{"$__toml_private_datetime": text}``.
Each plugin defines its own ``id`` (often a property); the timesheet life cycle finds
an audience by it.
"""

from abc import ABC, abstractmethod

__all__ = ["PlanSource", "Audience"]


class _Plugin(ABC):
    """What every plugin keeps of its constructor arguments."""

    def __init__(self, plugin_name, instance_name, config, defaults, state_dir):
        self.plugin_name = plugin_name
        self.instance_name = instance_name
        self.config = config
        self.defaults = defaults
        self.state_dir = state_dir


class PlanSource(_Plugin):
    """A plugin that serves the plans of a remote configuration's plan source."""

    @abstractmethod
    def fetch_plan(self, date):
        """Return the plan valid on ``date`` as a ``lumo_core.models.Plan``."""


class Audience(_Plugin):
    """A plugin that compiles a day's log into a timesheet and receives timesheets."""

    @abstractmethod
    def compile_time_sheet(self, log):
        """Return a ``lumo_core.models.Timesheet`` compiled from ``log``, a ``lumo_core.models.Log``."""

    @abstractmethod
    def submit_timesheet(self, timesheet):
        """Deliver ``timesheet``, a signed ``lumo_core.models.Timesheet``; raise to report a failure."""
