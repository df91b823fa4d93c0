# Types of the plugin base classes (plugins.py). A plugin defines its own `id`.

import datetime as _dt
from abc import ABC, abstractmethod
from pathlib import Path
from typing import Any

from lumo_core.models import Log, Plan, Timesheet

__all__ = ["PlanSource", "Audience"]

class _Plugin(ABC):
    plugin_name: str
    instance_name: str
    config: dict[str, Any]
    defaults: dict[str, Any]
    state_dir: Path
    def __init__(
        self, plugin_name: str, instance_name: str, config: dict[str, Any], defaults: dict[str, Any], state_dir: Path
    ) -> None: ...

class PlanSource(_Plugin):
    @abstractmethod
    def fetch_plan(self, date: _dt.date) -> Plan: ...

class Audience(_Plugin):
    @abstractmethod
    def compile_time_sheet(self, log: Log) -> Timesheet: ...
    # What it returns is not looked at: only a raised exception is a failed submission.
    @abstractmethod
    def submit_timesheet(self, timesheet: Timesheet) -> object: ...
