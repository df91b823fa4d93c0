import datetime as dt
from zoneinfo import ZoneInfo

import pytest

LONDON = ZoneInfo("Europe/London")
NEW_YORK = ZoneInfo("America/New_York")
UTC = ZoneInfo("UTC")


def at(zone, *fields):
    """An aware datetime in the given zone."""
    return dt.datetime(*fields, tzinfo=zone)


@pytest.fixture
def models():
    from lumo_core import models

    return models
