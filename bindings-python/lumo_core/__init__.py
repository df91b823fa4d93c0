"""Core of a personal work-time ledger."""

from .lumo_core import *  # noqa: F401,F403
from .lumo_core import __all__  # noqa: F401
