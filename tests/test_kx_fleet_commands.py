"""kx publish and kx model sync as the operator and a box run them: separate
processes, credentials only in the environment."""
import resource

import pytest

from tests.fleet_helpers import fleet  # noqa: F401  (fixture)
from tests.kx_helpers import kx_env, run_kx
from tests.store_helpers import seaweed  # noqa: F401  (fixture)


def env_of(fleet, name, **extra):
    env = kx_env(fleet.tmp_path, KX_TRUSTED_KEYS=fleet.public, **extra)
    for variable in ("AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_ENDPOINT_URL"):
        env.pop(variable, None)
    env.update(fleet.seaweed.environ(name))
    return env


def test_publish_then_sync_from_the_command_line(fleet):
    store = ["--store", fleet.seaweed.url, "--channel", fleet.channel]
    model = fleet.container()
    done = run_kx("publish", model, *store, "--key", str(fleet.tmp_path / "ops"), "--stage", "0",
                  "--model-version", "7.1", root_path=fleet.tmp_path, env=env_of(fleet, "operator"))
    assert done.returncode == 0, done.stderr
    assert "published 7.1 on channel %s: sequence 1" % fleet.channel in done.stdout
    done = run_kx("publish", *store, "--key", str(fleet.tmp_path / "ops"), "--stage", "100",
                  root_path=fleet.tmp_path, env=env_of(fleet, "operator"))
    assert "raised the stage of 7.1" in done.stdout and "sequence 2" in done.stdout
    box = ["model", "sync"] + store + ["--models", str(fleet.tmp_path / "box"), "--box-id", "box-a"]
    done = run_kx(*box, root_path=fleet.tmp_path, env=env_of(fleet, "box-a"))
    assert done.returncode == 0 and " installed: release 7.1" in done.stdout, done.stdout + done.stderr
    secret = fleet.seaweed.credentials["box-a"][1]
    assert secret not in done.stdout + done.stderr


@pytest.mark.parametrize("args, message", [
    (["publish", "--store", "ftp://x/y", "--channel", "prod", "--key", "k", "--stage", "5"], "store URL"),
    (["publish", "--store", "s3://b", "--channel", "../prod", "--key", "k", "--stage", "5"], "channel"),
    (["publish", "--store", "s3://b", "--channel", "prod", "--key", "k"], "nothing to publish"),
    (["publish", "--store", "s3://b", "--channel", "prod", "--stage", "101"], "percentage"),
    (["model", "sync", "--store", "s3://b", "--channel", "prod", "--box-id", "a/b"], "single name"),
])
def test_bad_input_is_status_2(tmp_path, args, message):
    (tmp_path / "trusted.pub").write_text("")
    done = run_kx(*args, root_path=tmp_path, env=kx_env(tmp_path, KX_TRUSTED_KEYS=str(tmp_path / "k.pub")))
    assert done.returncode == 2 and message in done.stderr, done.stderr


def _limit_file_size():
    # A disk that fills up part way through the download (Python ignores
    # SIGXFSZ, so the write fails with an error as on a full disk).
    resource.setrlimit(resource.RLIMIT_FSIZE, (60000, 60000))


def test_a_full_disk_fails_the_sync_and_keeps_the_model(fleet):
    import subprocess

    from libs.kx_fleet import publish
    from tests.kx_helpers import kx_argv

    publish.publish(fleet.operator, fleet.container(), fleet.channel, fleet.key, version="1")
    box = fleet.box()
    assert box.sync()["ok"]
    before = open(box.models.model_path(), "rb").read()
    publish.publish(fleet.operator, fleet.container(300000), fleet.channel, fleet.key, version="2")
    argv = kx_argv("model", "sync", "--store", fleet.seaweed.url, "--channel", fleet.channel,
                   "--models", box.models.root, "--box-id", "box-a")
    done = subprocess.run(argv, env=env_of(fleet, "box-a"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=300, preexec_fn=_limit_file_size)
    assert done.returncode == 1 and "failed: cannot write the download" in done.stdout, done.stdout + done.stderr
    assert open(box.models.model_path(), "rb").read() == before
    # Room again: the download goes on from where it stopped.
    assert box.sync()["result"] == "installed"
    assert box.models.load_state()["current"]["version"] == "2"


def test_a_health_check_command_that_fails_swaps_back(fleet):
    from libs.kx_fleet import publish

    publish.publish(fleet.operator, fleet.container(), fleet.channel, fleet.key, version="1")
    box = fleet.box()
    assert box.sync()["ok"]
    publish.publish(fleet.operator, fleet.container(), fleet.channel, fleet.key, version="2")
    check = "sh -c 'test -f \"$KX_MODEL\" && echo cannot load $0 && exit 3'"
    done = run_kx("model", "sync", "--store", fleet.seaweed.url, "--channel", fleet.channel, "--models",
                  box.models.root, "--box-id", "box-a", "--health-check", check, root_path=fleet.tmp_path,
                  env=env_of(fleet, "box-a"))
    assert done.returncode == 1, done.stdout + done.stderr
    assert "health check failed: release 2" in done.stdout and "status 3: cannot load" in done.stdout
    assert box.models.load_state()["current"]["version"] == "1"
