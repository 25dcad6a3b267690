"""What the setup's fetch tests share: a server that hangs, and a setup signalled while it waits
on one."""
import os
import signal
import socket
import subprocess
import threading


def silent_server():
    """A server on 127.0.0.1 that takes connections and never answers: what a fetch meets from an
    archive or a registry that hangs. Answers its address (http://127.0.0.1:PORT), an event set
    once a connection came, and the listening socket, which the caller closes."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []
    accepted = threading.Event()

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            held.append(connection)
            accepted.set()

    threading.Thread(target=serve, daemon=True).start()
    return f"http://127.0.0.1:{listener.getsockname()[1]}", accepted, listener


def signal_at_fetch(setup, disposition, env, cwd, sent, reached):
    """Starts the setup in a process group of its own with SIGINT as `disposition` says, and once it
    has named a fetch ("setup: fetching …") and `reached` is set, sends `sent` to the group.
    Answers the lines it printed, its exit status, whether it named a fetch, whether the server was
    reached, and whether it was still running 60 s after the signal (then it is killed)."""
    process = subprocess.Popen(["env", disposition, "bash", str(setup)], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, cwd=cwd, env=env, start_new_session=True)
    # Should the setup never name the fetch, nothing else would end the wait for its line.
    watchdog = threading.Timer(300, os.killpg, (process.pid, signal.SIGKILL))
    watchdog.start()
    lines = []
    named = was_reached = hung = False
    for line in process.stdout:
        lines.append(line.rstrip("\n"))
        if line.startswith("setup: fetching"):
            named = True
            was_reached = reached.wait(timeout=120)
            os.killpg(process.pid, sent)
            break
    try:
        rest = process.communicate(timeout=60)[0]
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        rest = process.communicate()[0]
        hung = True
    watchdog.cancel()
    return lines + rest.splitlines(), process.returncode, named, was_reached, hung
