"""kx publish and kx model sync: models out to the fleet through the object store.

Credentials for the store are the S3 library's own (environment, or a
shared credentials file of mode 0600): never an argument, so never in a
process listing.
"""
import os
import socket
import time

from libs.kx_cli.errors import PROBLEM, CommandError, positive_count, positive_seconds


def _stage(text):
    import argparse

    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= 100:
        raise argparse.ArgumentTypeError("%r is not a percentage from 0 to 100" % text)
    return value


def add_parsers(commands):
    publish = commands.add_parser(
        "publish", help="send a sealed, signed model to a channel of the fleet's store (or raise its stage, "
                        "or roll it back)",
        description="Uploads MODEL (addressed by its SHA-256) and writes the channel's signed manifest. "
                    "Without MODEL, --stage raises the stage of the current release; --rollback publishes "
                    "an earlier release again under a new sequence number. Store credentials come from the "
                    "environment or the S3 library's credentials file (mode 0600).")
    publish.add_argument("model", nargs="?", metavar="MODEL.kx")
    _store_options(publish)
    publish.add_argument("--key", default=os.environ.get("KX_SIGNING_KEY"), metavar="KEYFILE",
                         help="the operator's private key from kx keygen (default: $KX_SIGNING_KEY)")
    publish.add_argument("--stage", type=_stage, default=None, metavar="PERCENT",
                         help="share of the channel's boxes that take the release (default 100)")
    publish.add_argument("--rollback", action="store_true", help="publish the release before the current one again")
    publish.add_argument("--to", type=positive_count, default=None, metavar="SEQUENCE",
                         help="with --rollback: the release of this sequence number")
    publish.add_argument("--model-version", default=None, metavar="TEXT",
                         help="the release's version in the manifest (default: the start of its SHA-256)")
    publish.add_argument("--expires-days", type=positive_seconds, default=30.0, metavar="DAYS",
                         help="the manifest expires after DAYS (default 30): republish before then")
    publish.set_defaults(run=publish_command)

    model = commands.add_parser("model", help="the box's model: kx model sync")
    actions = model.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    sync = actions.add_parser(
        "sync", help="take the channel's release from the store when it is newer, checked and signed",
        description="One pass (for a timer), or one every --every SECONDS until Ctrl-C. The manifest must be "
                    "signed by a key of KX_TRUSTED_KEYS, unexpired and not older than the last accepted; the "
                    "container must be sealed and signed. Exit status 0 when the box runs the release it "
                    "should (or is not in its stage yet), 1 otherwise.")
    _store_options(sync)
    sync.add_argument("--models", default=os.environ.get("KX_MODEL_DIR", "models"), metavar="DIR",
                      help="the box's model folder (default: $KX_MODEL_DIR or ./models); the model in use is "
                           "DIR/current/model.kx")
    sync.add_argument("--box-id", default=os.environ.get("KX_BOX_ID") or socket.gethostname(), metavar="ID",
                      help="the box's name in the fleet (default: $KX_BOX_ID or the host name)")
    sync.add_argument("--health-check", default=None, metavar="COMMAND",
                      help="a command that loads the new model (given as its last argument); a failure swaps "
                           "back to the previous model")
    sync.add_argument("--every", type=positive_seconds, default=None, metavar="SECONDS",
                      help="sync again every SECONDS until Ctrl-C")
    sync.set_defaults(run=sync_command)

    from libs.kx_cli import upload_commands

    fleet = commands.add_parser("fleet", help="the fleet's recordings in the store: kx fleet find, kx fleet get")
    fleet_actions = fleet.add_subparsers(dest="action", metavar="ACTION")
    fleet_actions.required = True
    upload_commands.add_parsers(commands, fleet_actions)


def _store_options(parser):
    parser.add_argument("--store", required=True, metavar="URL",
                        help="s3://BUCKET or http(s)://HOST:PORT/BUCKET")
    parser.add_argument("--channel", required=True, help="the release channel, e.g. prod")


def _check_names(args, box_id=None):
    """The store URL, channel and box name, before anything is read or sent."""
    from libs.kx_fleet.keys import BadKey, check_name
    from libs.kx_fleet.manifest import ManifestError, check_channel
    from libs.kx_fleet.store import parse_url

    try:
        parse_url(args.store)
        check_channel(args.channel)
        if box_id is not None:
            check_name(box_id)
    except (ValueError, ManifestError, BadKey) as error:
        raise CommandError(str(error))


def _open_store(url):
    try:
        import boto3  # noqa: F401
    except ImportError:
        raise CommandError("the fleet commands need boto3, which is not installed (pip install "
                           "'kx-libs[fleet]')", PROBLEM)
    from libs.kx_fleet.store import Store, StoreError

    try:
        return Store(url)
    except ValueError as error:
        raise CommandError(str(error))
    except StoreError as error:
        raise CommandError(str(error), PROBLEM)


def publish_command(args):
    from libs.kx_fleet import publish
    from libs.kx_fleet.store import StoreError
    from libs.kx_fleet.trust import TrustError, signing_key

    _check_names(args)
    if args.key is None:
        raise CommandError("no signing key: give --key KEYFILE (or set KX_SIGNING_KEY)")
    if args.rollback and args.model is not None:
        raise CommandError("--rollback publishes an earlier release: give no MODEL")
    if args.to is not None and not args.rollback:
        raise CommandError("--to goes with --rollback")
    if args.model is None and not args.rollback and args.stage is None:
        raise CommandError("nothing to publish: give MODEL.kx, --stage PERCENT or --rollback")
    if args.model is not None and not os.path.isfile(args.model):
        raise CommandError("%r is not a file" % args.model)
    try:
        key = signing_key(args.key)
    except TrustError as error:
        raise CommandError(str(error))
    store = _open_store(args.store)
    try:
        if args.rollback:
            fields = publish.rollback(store, args.channel, key, args.to, 100 if args.stage is None else args.stage,
                                      args.expires_days)
            what = "rolled back to"
        elif args.model is None:
            fields = publish.raise_stage(store, args.channel, key, args.stage, args.expires_days)
            what = "raised the stage of"
        else:
            fields = publish.publish(store, args.model, args.channel, key, 100 if args.stage is None else args.stage,
                                     args.model_version, args.expires_days)
            what = "published"
    except (publish.PublishError, StoreError) as error:
        raise CommandError(str(error), PROBLEM)
    print("%s %s on channel %s: sequence %d, SHA-256 %s, %d bytes, stage %d%%, expires %s" % (
        what, fields["version"], fields["channel"], fields["sequence"], fields["sha256"], fields["size"],
        fields["stage"], time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(fields["expires"]))))
    return 0


def sync_command(args):
    from libs.kx_fleet.sync import Syncer
    from libs.kx_fleet.trust import TrustError, trusted_keys

    _check_names(args, args.box_id)
    try:
        _, keys = trusted_keys()
    except TrustError as error:
        raise CommandError(str(error))
    store = _open_store(args.store)
    syncer = Syncer(store, args.channel, args.models, args.box_id, keys, health_check=args.health_check)

    def show(outcome):
        print("%s %s: %s" % (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), outcome["result"],
                             outcome["message"]), flush=True)

    if args.every is None:
        outcome = syncer.sync()
        show(outcome)
        return 0 if outcome["ok"] else PROBLEM
    syncer.run(args.every, on_pass=show)
    return 0
