"""The frame every Python tool runs in.

- Any failure is one `Error: ...` line on stderr and a non-zero exit, never a traceback.
- write_file() replaces a regular file atomically, but writes into a device or FIFO (also
  through a symbolic link) instead of replacing it.
- SIGTERM, SIGINT and SIGHUP remove the temporary file of a write in progress; the process then
  dies by the same signal, so a shell or make sees why it stopped.
- --version prints the tool's name and the release in the project's VERSION file.
"""

import argparse
import contextlib
import os
import signal
import stat
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


class Failure(Exception):
    """A failure the tool reports as `Error: message`, with exit status `status`."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.message = message
        self.status = status


class Stopped(BaseException):
    """Raised by the signal handler; a BaseException so that no `except Exception` keeps it."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# Temporary files created and not yet renamed into place. The set changes only with the
# signals blocked, so the handler's clean-up always sees the truth.
_temps = set()


@contextlib.contextmanager
def _signals_blocked():
    old = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _remove_temps():
    for tmp in list(_temps):
        try:
            os.unlink(tmp)
        except OSError:
            pass
        _temps.discard(tmp)


_running = False  # inside run(), which reports a Stopped and removes the temporary files


def _on_signal(signum, frame):
    for s in SIGNALS:  # a second signal must not interrupt the clean-up
        signal.signal(s, signal.SIG_IGN)
    _remove_temps()
    if not _running:  # still loading its modules: nothing to clean, no traceback either
        _die_by(signum)
    raise Stopped(signum)


def catch_signals():
    """Install the handler; a tool calls this before its slow imports."""
    for s in SIGNALS:
        signal.signal(s, _on_signal)


def _die_by(signum):
    print("Error: stopped by %s" % signal.Signals(signum).name, file=sys.stderr)
    sys.stderr.flush()
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, (signum,))
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)  # only if the signal did not end the process


def version():
    path = os.path.join(ROOT, "VERSION")
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError as e:
        raise Failure("cannot read %s (%s)" % (path, e.strerror))


class _Version(argparse.Action):
    def __init__(self, option_strings, dest, **kw):
        super().__init__(option_strings, dest, nargs=0, help="print the version and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        print("%s %s" % (parser.prog, version()))
        parser.exit()


class ArgumentParser(argparse.ArgumentParser):
    """argparse with --version, and a bad command line as one `Error:` line, exit status 2."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.add_argument("--version", action=_Version)

    def error(self, message):
        raise Failure(message, status=2)


def _is_device_or_fifo(mode):
    return stat.S_ISCHR(mode) or stat.S_ISBLK(mode) or stat.S_ISFIFO(mode)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view[:1 << 24]):]


def _write_into(path, data):
    """Write into an existing device or FIFO, as cp does; it stays what it is."""
    # No O_TRUNC: should the name have been switched to a regular file meanwhile, opening it
    # changes nothing and the check below refuses it.
    fd = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        if not _is_device_or_fifo(os.fstat(fd).st_mode):
            raise Failure("%s changed while it was being opened; nothing written" % path)
        _write_all(fd, data)
        st = os.fstat(fd)
    finally:
        os.close(fd)
    return st


def _replace(path, data):
    """Write a temporary file beside path, then rename it over path."""
    d = os.path.dirname(os.path.abspath(path))
    with _signals_blocked():
        fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=d)
        _temps.add(tmp)
    try:
        with os.fdopen(fd, "wb") as f:
            _write_all(f.fileno(), data)
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(f.fileno(), 0o666 & ~umask)
            st = os.fstat(f.fileno())
        with _signals_blocked():
            os.replace(tmp, path)
            _temps.discard(tmp)
        return st
    finally:
        with _signals_blocked():
            if tmp in _temps:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
                _temps.discard(tmp)


def write_file(path, data):
    """Write data (bytes) to path; the os.stat_result of what was written.

    A missing path or a regular file is replaced atomically. A device or FIFO is written into.
    A symbolic link is never followed to a file: when it names a device or FIFO
    (/dev/stdout, /proc/self/fd/1) that is written into, otherwise the link itself is replaced,
    so a link planted in a shared directory cannot redirect the write. A socket, a directory
    and anything else are refused. Failures raise Failure.
    """
    try:
        try:
            mode = os.lstat(path).st_mode
        except FileNotFoundError:
            mode = None
        if mode is None or stat.S_ISREG(mode):
            return _replace(path, data)
        if stat.S_ISLNK(mode):
            try:
                target = os.stat(path).st_mode
            except OSError:  # dangling, a loop, or not reachable
                target = None
            if target is not None and _is_device_or_fifo(target):
                return _write_into(path, data)
            return _replace(path, data)
        if _is_device_or_fifo(mode):
            return _write_into(path, data)
        if stat.S_ISSOCK(mode):
            raise Failure("%s is a socket; nothing written" % path)
        if stat.S_ISDIR(mode):
            raise Failure("%s is a directory; nothing written" % path)
        raise Failure("%s is not a regular file; nothing written" % path)
    except OSError as e:
        raise Failure("cannot write %s (%s)" % (path, e.strerror or e))


def report_written(path, written):
    """Print `wrote FILE`, unless FILE is standard output itself, where it would join the data."""
    try:
        out = os.fstat(sys.stdout.fileno())
        if (out.st_dev, out.st_ino) == (written.st_dev, written.st_ino):
            return
    except (OSError, ValueError, AttributeError):
        pass
    try:
        print("wrote %s" % path, flush=True)
    except OSError as e:
        raise Failure("cannot write standard output (%s)" % (e.strerror or e))


def one_line(text):
    return " ".join(str(text).split("\n"))


def _describe(e):
    if isinstance(e, OSError):
        if e.filename is not None:
            return "%s (%s)" % (e.filename, e.strerror or e)
        return e.strerror or str(e)
    if isinstance(e, MemoryError):
        return "out of memory"
    return "%s: %s" % (type(e).__name__, one_line(e))


def run(main):
    """Run main() (returns the exit status) inside the frame and exit with its status."""
    global _running
    catch_signals()
    _running = True
    stopped = None
    try:
        status = main() or 0
        try:
            sys.stdout.flush()
        except OSError as e:
            raise Failure("cannot write standard output (%s)" % (e.strerror or e))
    except SystemExit:
        raise
    except Failure as e:
        print("Error: %s" % e.message, file=sys.stderr)
        status = e.status
    except Stopped as e:
        stopped = e.signum
    except KeyboardInterrupt:  # SIGINT before the handler was in place
        stopped = signal.SIGINT
    except BaseException as e:  # noqa: B902 -- even unexpected faults are one line
        print("Error: %s" % _describe(e), file=sys.stderr)
        status = 1
    finally:
        with _signals_blocked():
            _remove_temps()
    if stopped is not None:
        _die_by(stopped)
    if status:
        # Output still buffered for a stdout that failed must not raise again at exit.
        try:
            sys.stdout.flush()
        except OSError:
            pass
        _silence_stdout()
    sys.exit(status)


def _silence_stdout():
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass
