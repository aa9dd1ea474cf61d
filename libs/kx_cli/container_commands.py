"""kx pack, kx unpack, kx info: model containers."""
import json
import os
import shlex
import sys

from libs.kx_cli import output_files, progress_bar
from libs.kx_cli.container_keys import (
    TRUSTED_KEYS_VARIABLE, key_id, load_private_key, load_public_keys, write_key_pair)
from libs.kx_cli.container_layout import SEAL_SIZES, read_layout
from libs.kx_cli.errors import PROBLEM, CommandError
from libs.kx_cli.library_output import LibraryOutput


def add_parsers(commands):
    pack = commands.add_parser("pack", help="pack a model into a container file")
    pack.add_argument("cfg", metavar="CFG", help="network configuration file")
    pack.add_argument("weights", metavar="WEIGHTS", help="weights file")
    pack.add_argument("names", metavar="NAMES", help="class-names file")
    pack.add_argument("out", metavar="OUT", help="container file to write (an existing one only with --force)")
    pack.add_argument("--describe", metavar="JSON",
                      help="description: a JSON object, or a file holding one; makes a version 11 container")
    pack.add_argument("--no-seal", action="store_true",
                      help="leave out the seal (a SHA-256 digest after the last section, by which damage is "
                           "found before the model is used); the container is then exactly as older kx made it")
    pack.add_argument("--sign", metavar="KEYFILE",
                      help="sign the seal with this Ed25519 private key (from kx keygen; mode 0600)")
    output_files.add_force_option(pack, "OUT")
    pack.set_defaults(run=pack_command)

    unpack = commands.add_parser("unpack", help="unpack a container as the application does")
    unpack.add_argument("container", metavar="CONTAINER")
    unpack.add_argument("-o", "--output-dir", metavar="DIR",
                        help="move the unpacked files here as NAME.cfg, NAME.weights, NAME.names; DIR is "
                             "created when missing, its parent must exist (default: leave them in /tmp)")
    output_files.add_force_option(unpack, "the files in DIR")
    unpack.set_defaults(run=unpack_command)

    info = commands.add_parser("info", help="show what a container holds, without unpacking it")
    info.add_argument("container", metavar="CONTAINER")
    info.add_argument("--json", action="store_true", help="one JSON document (keys in the README)")
    info.set_defaults(run=info_command)

    keygen = commands.add_parser("keygen", help="make an Ed25519 key pair for signing containers")
    keygen.add_argument("name", metavar="NAME",
                        help="writes the private key to NAME (mode 0600) and the public key to NAME.pub; "
                             "never replaces a file")
    keygen.set_defaults(run=keygen_command)

    verify = commands.add_parser(
        "verify", help="check a container's seal without unpacking it: sealed or not, intact or damaged, "
                       "signed by which key; status 0 only for a sealed, intact container (signed by a "
                       "trusted key, when keys are given)")
    verify.add_argument("container", metavar="FILE")
    verify.add_argument("--key", metavar="PUB",
                        help="file of trusted public keys (as kx keygen writes NAME.pub); default: the file "
                             "%s names, if it is set" % TRUSTED_KEYS_VARIABLE)
    verify.add_argument("--json", action="store_true", help="one JSON document (keys in the README)")
    verify.set_defaults(run=verify_command)


def _check_readable(path, what):
    if not os.path.isfile(path):
        raise CommandError("%s %r is not a file" % (what, path))
    if not os.access(path, os.R_OK):
        raise CommandError("%s %r is not readable" % (what, path))


def _description(text):
    """The mapping of --describe: JSON text, or a file holding it."""
    if os.path.isfile(text):
        with open(text, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    try:
        mapping = json.loads(text)
    except ValueError as error:
        raise CommandError("--describe is neither a file nor valid JSON: %s" % error)
    if not isinstance(mapping, dict):
        raise CommandError("--describe must be a JSON object, not %s" % type(mapping).__name__)
    return mapping


def _progress(box, size, label):
    """Hooks a progress bar to the container's weights copy when one is wanted."""
    if not progress_bar.wanted(size, sys.stderr):
        return None
    bar = progress_bar.ProgressBar(label, sys.stderr)
    box.progress = bar
    return bar


def pack_command(args):
    import libs.kx_container as kx_container

    output_files.check_output_path(args.out, "OUT")
    output_files.refuse_replacing([args.out], args.force)
    for path, what in ((args.cfg, "configuration"), (args.weights, "weights"), (args.names, "names")):
        _check_readable(path, what)
    mapping = _description(args.describe) if args.describe is not None else None
    if args.sign is not None and args.no_seal:
        raise CommandError("--sign and --no-seal contradict each other: a signature is part of the seal")
    key = load_private_key(args.sign) if args.sign is not None else None

    box = kx_container.kx_container("11" if mapping is not None else "01")
    sections = _planned_sections(args, mapping)
    bar = _progress(box, os.path.getsize(args.weights), "packing weights")
    # The library writes OUT itself: it replaces a file only once the new one
    # is complete and keeps its owner, group and mode, refuses one it may not
    # write, and writes a device or FIFO in place.
    seal = {} if args.no_seal else {"seal": True, "signing_key": key}
    try:
        with LibraryOutput(args.verbose), output_files.reader_gone_reported():
            box.createContainer(args.cfg, args.weights, args.names, args.out,
                                {} if mapping is None else mapping, **seal)
    finally:
        if bar:
            bar.finish()
    seal_size = 0 if args.no_seal else SEAL_SIZES[2 if key is not None else 1]
    print("packed %s: version %s, %d bytes (%s), %s" % (
        args.out, "11" if mapping is not None else "01", 2 + sum(4 + length for _, length in sections) + seal_size,
        ", ".join("%s %d" % section for section in sections),
        "not sealed" if args.no_seal else "sealed, signed by key %s" % key_id(key) if key else "sealed, not signed"))
    return 0


def keygen_command(args):
    parent = os.path.dirname(os.path.abspath(args.name))
    if not os.path.isdir(parent):
        raise CommandError("cannot write %r: %r is not a directory" % (args.name, parent))
    key, public_path = write_key_pair(args.name)
    print("private key %s (mode 0600: keep it on the machine that packs, give it to nobody)" % args.name)
    print("public key  %s (give it to the boxes: %s, or kx_container(trusted_keys=...))" % (
        public_path, TRUSTED_KEYS_VARIABLE))
    print("key ID      %s" % key_id(key))
    return 0


def verify_command(args):
    import libs.kx_container as kx_container

    _check_readable(args.container, "container")
    keys = load_public_keys(args.key) if args.key is not None else None
    box = kx_container.kx_container(trusted_keys=keys)
    report = box.verifyContainer(args.container)
    good = report["sealed"] and report["intact"] and report["problem"] is None
    if args.json:
        document = dict(report, container=args.container, ok=bool(good))
        print(json.dumps(document, indent=2))
        return 0 if good else PROBLEM
    if report["problem"] is not None:
        print("%s: %s" % (args.container, report["problem"]))
    if not report["sealed"] and report["problem"] is None:
        print("%s: not sealed; whether it is intact cannot be told" % args.container)
    elif report["sealed"]:
        print("%s: sealed, %s, %s%s" % (
            args.container, "intact" if report["intact"] else "DAMAGED",
            "signed by key %s" % report["key_id"] if report["signed"] else "not signed",
            "" if report["trusted"] is None else ", trusted" if report["trusted"] else ", NOT trusted"))
        if good and report["signed"] and report["trusted"] is None:
            # Anyone can make a key and sign with it: the key ID alone vouches for nothing.
            print("%s: no trust was checked (no trusted keys given): anyone can sign. Check the key with: "
                  "kx verify %s --key TRUSTED.pub (or set %s)" % (
                      args.container, shlex.quote(args.container), TRUSTED_KEYS_VARIABLE))
    return 0 if good else PROBLEM


def _padded(size):
    return (size + 15) // 16 * 16


def _planned_sections(args, mapping):
    """Each section's length as the library writes it, known without reading OUT
    back (a FIFO or device cannot be)."""
    sections = [(name, _padded(os.path.getsize(path))) for name, path in (
        ("configuration", args.cfg), ("weights", args.weights), ("names", args.names))]
    if mapping is not None:
        sections.append(("description", _padded(len(json.dumps(mapping).encode("utf-8")))))
    return sections


def unpack_command(args):
    import libs.kx_container as kx_container

    _check_readable(args.container, "container")
    if args.output_dir is not None:
        _check_output_dir(args.output_dir)
        output_files.refuse_replacing(_targets(args), args.force)
    layout = read_layout(args.container)
    if not layout.whole:
        raise CommandError("%r is cut off or damaged; see kx info %s" % (args.container, args.container), PROBLEM)
    made_dir = args.output_dir is not None and not os.path.isdir(args.output_dir)
    if made_dir:
        os.mkdir(args.output_dir)

    box = kx_container.kx_container()
    bar = _progress(box, layout.section("weights").length, "unpacking weights")
    try:
        try:
            with LibraryOutput(args.verbose):
                box.extractContainer(args.container)
        except ValueError as error:
            # Found damaged while unpacking, or refused by the trust policy.
            raise CommandError(str(error), PROBLEM)
        except OSError as error:
            if args.output_dir is None:
                raise
            raise _unpack_error(error, box, args)
        finally:
            if bar:
                bar.finish()
        unpacked = [box.tmp_cfg, box.tmp_weight, box.tmp_names]
        if args.output_dir is not None:
            targets = _targets(args)
            output_files.replace_together(list(zip(unpacked, targets)))
            unpacked = targets
    except BaseException:
        _clean_up(box)
        if made_dir:
            _remove_if_empty(args.output_dir)  # a failed unpack leaves no trace
        raise
    if args.output_dir is not None:
        _clean_up(box)
    for label, path in zip(("configuration", "weights", "names"), unpacked):
        print("%-14s %s (%d bytes)" % (label, path, os.path.getsize(path)))
    if layout.has_description:
        print("%-14s %s" % ("description", json.dumps(box.meta)))
    return 0


def _check_output_dir(directory):
    """DIR may be missing (unpack makes it), but not its parent."""
    if os.path.isdir(directory):
        return
    if os.path.lexists(directory):
        raise CommandError("output directory %r is not a directory" % directory)
    parent = os.path.dirname(os.path.abspath(directory))
    if not os.path.isdir(parent):
        raise CommandError("output directory %r cannot be made: %r does not exist" % (directory, parent))


def _remove_if_empty(directory):
    try:
        os.rmdir(directory)
    except OSError:
        pass


def _targets(args):
    stem = os.path.splitext(os.path.basename(args.container))[0]
    return [os.path.join(args.output_dir, stem + ext) for ext in (".cfg", ".weights", ".names")]


def _unpack_error(error, box, args):
    """The library unpacks into /tmp first; the operator asked for files in DIR,
    so the message names the file in DIR that could not be made."""
    tmp_names = [getattr(box, name, None) for name in ("tmp_cfg", "tmp_weight", "tmp_names")]
    if error.filename not in tmp_names or error.filename is None:
        return error
    target = _targets(args)[tmp_names.index(error.filename)]
    return CommandError("could not unpack %r: %s in /tmp, where the container is unpacked first" % (
        target, error.strerror or error), PROBLEM)


def _clean_up(box):
    """The library's files in /tmp, once they have been copied or the unpack failed."""
    if hasattr(box, "tmp_cfg"):
        try:
            box.cleanup()
        except OSError:
            pass


def info_command(args):
    _check_readable(args.container, "container")
    layout = read_layout(args.container)
    if args.json:
        print(json.dumps(info_document(layout), indent=2))
        return 0 if layout.whole else PROBLEM
    print("container      %s (%d bytes)" % (args.container, layout.size))
    if layout.version is None:
        print("version        missing: the file is empty")
    else:
        kind = ("with description" if layout.has_description else
                "no description" if layout.version == 0x01 else "unknown, read as 01: no description")
        print("version        %02x (%s), revision %s" % (
            layout.version, kind, "missing" if layout.version_rev is None else "%02x" % layout.version_rev))
    print("%-14s %12s %14s  %s" % ("section", "offset", "bytes", "state"))
    for section in layout.sections:
        print("%-14s %12d %14s  %s" % (section.name, section.offset,
                                       "-" if section.length is None else section.length, _state(section, layout)))
    seal = layout.seal
    if seal.state == "none":
        print("seal           none%s" % (" (damage cannot be told)" if layout.whole else ""))
        if layout.trailing:
            print("trailing       %d bytes after the last section (ignored by readers)" % layout.trailing)
    elif seal.state == "damaged":
        print("seal           damaged: %s" % seal.problem)
    else:
        print("seal           %d bytes, digest %s, %s (the digest is checked by kx verify)" % (
            layout.trailing, seal.digest.hex()[:16], "signed by key %s" % seal.key_id if seal.key_id else "not signed"))
    if layout.has_description:
        if layout.description_error:
            print("description    unreadable: %s" % layout.description_error)
        else:
            print("description    %s" % json.dumps(layout.description))
    if not layout.whole:
        print("not whole: this container cannot be unpacked")
        return PROBLEM
    return 0


def info_document(layout):
    """What `info --json` prints; the keys are documented in the README."""
    return {
        "container": layout.path,
        "size": layout.size,
        "version": None if layout.version is None else "%02x" % layout.version,
        "version_rev": None if layout.version_rev is None else "%02x" % layout.version_rev,
        "has_description": layout.has_description,
        "sections": [{"name": s.name, "offset": s.offset, "length": s.length, "available": s.available,
                      "state": _state(s, layout)} for s in layout.sections],
        "trailing": layout.trailing,
        "seal": layout.seal.document(),
        "names": layout.names,
        "description": layout.description,
        "description_error": layout.description_error,
        "whole": layout.whole,
    }


def _state(section, layout):
    if section.length is None:
        return "cut off: length field incomplete"
    if not section.whole:
        return "cut off: %d of %d bytes present" % (section.available, section.length)
    if not section.blocks_whole:
        return "damaged: not a whole number of 16-byte cipher blocks"
    state = "whole"
    if section.name == "weights":
        state += ", first %d bytes enciphered" % min(section.length, layout.first_bytes)
    if section.name == "names" and layout.names is not None:
        state += ", %d names" % len(layout.names)
    return state
