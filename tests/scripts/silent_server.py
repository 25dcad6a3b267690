"""A server on 127.0.0.1 that takes connections and never answers: what a fetch meets from an
archive or a registry that hangs. Shared by the setup's fetch tests."""
import socket
import threading


def silent_server():
    """Starts one; answers its address (http://127.0.0.1:PORT), an event set once a connection came,
    and the listening socket, which the caller closes."""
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
