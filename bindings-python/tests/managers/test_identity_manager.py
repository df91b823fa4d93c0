"""lumo_core.managers.IdentityManager over temporary ledgers and over a Python storage."""

import base64
import datetime as dt
import os
import re
import stat

import pytest

import lumo_core
from ledger_support import DictStorage, FoldingStorage, file_bytes, files_under, ledger, ws  # noqa: F401

IdentityManager = lumo_core.managers.IdentityManager


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def open_umask():
    """A umask that would leave every new file readable by everyone."""
    old = os.umask(0)
    yield
    os.umask(old)


def test_create_find_list_delete(ws, ledger, open_umask):
    ids = ws.identities
    created = ids.create_identity("work")
    assert set(created) == {"signing_key", "verifying_key"}
    assert all(isinstance(v, bytes) and len(v) == 32 for v in created.values())

    private, public = ledger / "keys" / "id_work", ledger / "keys" / "id_work.pub"
    text = private.read_text()
    assert len(text) == 44 and text.endswith("=") and "\n" not in text
    assert base64.b64decode(text, validate=True) == created["signing_key"]
    assert base64.b64decode(public.read_text(), validate=True) == created["verifying_key"]
    # Private from the first byte, whatever the umask; the directory only its owner enters.
    assert mode(private) == 0o600
    assert mode(ledger / "keys") == 0o700

    assert ids.identity_exists("work") is True
    assert ids.get_identity("work") == created["signing_key"]
    assert ids.get_identity(name="other") is None
    assert ids.list_identities() == {"work": created["signing_key"]}
    # The seed is what Timesheet.sign takes.
    assert len(created["signing_key"]) == 32

    ids.delete_identity("work")
    assert not private.exists() and not public.exists()
    assert ids.identity_exists("work") is False
    with pytest.raises(RuntimeError, match="^Identity 'work' does not exist$"):
        ids.delete_identity("work")


def test_existing_identity_and_overwrite(ws, ledger):
    ids = ws.identities
    first = ids.create_identity("work")
    with pytest.raises(RuntimeError, match="^Identity 'work' already exists$"):
        ids.create_identity("work")
    assert ids.get_identity("work") == first["signing_key"]
    (ledger / "keys").chmod(0o755)
    second = ids.create_identity("work", overwrite=True)
    assert second["signing_key"] != first["signing_key"]
    assert ids.get_identity("work") == second["signing_key"]
    assert mode(ledger / "keys") == 0o700


@pytest.mark.parametrize("overwrite", [1, 0, "yes", None])
def test_overwrite_must_be_a_bool(ws, overwrite):
    with pytest.raises(TypeError, match="^argument 'overwrite': "):
        ws.identities.create_identity("x", overwrite)


def test_overwrite_takes_a_numpy_boolean_by_its_truth_value(ws):
    np = pytest.importorskip("numpy")
    ids = ws.identities
    first = ids.create_identity("work", np.bool_(False))
    with pytest.raises(RuntimeError, match="^Identity 'work' already exists$"):
        ids.create_identity("work", np.bool_(False))
    assert ids.create_identity("work", np.bool_(True))["signing_key"] != first["signing_key"]
    with pytest.raises(TypeError, match="^argument 'overwrite': "):
        ids.create_identity("work", np.int64(1))


@pytest.mark.parametrize("name", ["", ".", "..", "../escape", "a/b", "a\\b", "a\0b"])
def test_hostile_names_are_refused_with_nothing_written(ws, ledger, name):
    ids = ws.identities
    before = files_under(ledger)
    for call in (lambda: ids.create_identity(name, True), lambda: ids.get_identity(name),
                 lambda: ids.delete_identity(name), lambda: ids.identity_exists(name)):
        with pytest.raises(RuntimeError, match="^Invalid identity name"):
            call()
    assert files_under(ledger) == before


def test_a_name_ending_in_pub_is_refused_and_its_namesake_kept(ws, ledger, capfd):
    # id_x.pub, the private key file of "x.pub", is the public key file of "x".
    ids = ws.identities
    x = ids.create_identity("x")
    before = file_bytes(ledger)
    sheet = lumo_core.models.Timesheet(date=dt.date(2025, 3, 7), compiled=dt.datetime(2025, 3, 7, 9, tzinfo=dt.timezone.utc),
                                       timezone="UTC", meta=lumo_core.models.TimesheetMeta("a"))
    refused = '^Invalid identity name "x.pub": an identity name must not end in ".pub"$'
    for call in (lambda: ids.create_identity("x.pub"), lambda: ids.create_identity("x.pub", overwrite=True),
                 lambda: ids.get_identity("x.pub"), lambda: ids.identity_exists("x.pub"),
                 lambda: ids.delete_identity("x.pub")):
        with pytest.raises(RuntimeError, match=refused):
            call()
    # Signing looks the name up like get_identity, and fails instead of passing it over.
    with pytest.raises(RuntimeError, match=r"^Failed to get identity 'x\.pub'$"):
        ws.timesheets.sign_timesheet(sheet, ["x", "x.pub"])
    assert "x.pub" not in capfd.readouterr().err
    assert file_bytes(ledger) == before
    assert ids.list_identities() == {"x": x["signing_key"]}
    assert base64.b64decode((ledger / "keys" / "id_x.pub").read_text()) == x["verifying_key"]


@pytest.mark.parametrize("name, namesake", [("x.PUB", "x"), ("x.Pub", "x"), ("a.b.pUB", "a.b")])
@pytest.mark.parametrize("where", ["disk", "folding"])
def test_a_name_ending_in_pub_in_any_case_is_refused(ws, ledger, where, name, namesake):
    # Where names fold case, id_x.PUB is the file id_x.pub: x's public key.
    if where == "disk":
        storage, ids = lumo_core.FileSystemStorage.at_path(str(ledger)), ws.identities

        def snapshot():
            return file_bytes(ledger)
    else:
        storage = FoldingStorage()
        ids = IdentityManager(storage)

        def snapshot():
            return dict(storage.files)

    kept = ids.create_identity(namesake)
    before = snapshot()
    refused = f'^Invalid identity name "{re.escape(name)}": an identity name must not end in ".pub"$'
    for call in (lambda: ids.create_identity(name), lambda: ids.create_identity(name, overwrite=True),
                 lambda: ids.delete_identity(name), lambda: ids.identity_exists(name), lambda: ids.get_identity(name)):
        with pytest.raises(RuntimeError, match=refused):
            call()
    assert snapshot() == before
    # A key file named so is no identity either.
    storage.write_string(f"{storage.base_dir()}/keys/id_y.PUB", base64.b64encode(b"k" * 32).decode())
    assert ids.list_identities() == {namesake: kept["signing_key"]}


def test_a_bad_key_file_fails_every_lookup(ws, ledger):
    ids = ws.identities
    ids.create_identity("good")
    (ledger / "keys" / "id_bad").write_text("A" * 43)
    for call in (ids.list_identities, lambda: ids.get_identity("good")):
        with pytest.raises(RuntimeError, match="^Failed to decode base64 key for identity 'bad'$"):
            call()
    (ledger / "keys" / "id_bad").write_text(base64.b64encode(b"x" * 64).decode() + "\n")
    with pytest.raises(RuntimeError, match=re.escape("Invalid key length for identity 'bad': expected 32 bytes, got 64")):
        ids.list_identities()


def test_over_a_python_storage():
    storage = DictStorage()
    ids = IdentityManager(storage)
    created = ids.create_identity("me")
    assert storage.files["/ledger/keys/id_me"] == base64.b64encode(created["signing_key"]).decode()
    assert ("create_dir_all", "/ledger/keys") in storage.calls
    assert IdentityManager(storage=storage).list_identities() == {"me": created["signing_key"]}

    broken = IdentityManager(object())
    with pytest.raises(RuntimeError):
        broken.list_identities()


def test_class_shape(ws):
    assert ws.identities is not ws.identities
    assert IdentityManager.__text_signature__ == "(storage)"
    assert IdentityManager.__doc__ == "Python wrapper for IdentityManager"
    assert IdentityManager.create_identity.__doc__.startswith(
        "create_identity(self, name, overwrite=False)\n\nCreate a new Ed25519 identity keypair")
    assert "Dictionary with 'signing_key' and 'verifying_key' as bytes" in IdentityManager.create_identity.__doc__
    assert IdentityManager.identity_exists.__doc__.startswith("identity_exists(self, name)\n\nCheck if an identity exists")
    assert lumo_core.Workspace.identities.__doc__ == "Get the IdentityManager"
    with pytest.raises(TypeError):
        type("Sub", (IdentityManager,), {})
