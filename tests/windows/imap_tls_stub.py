#!/usr/bin/env python3
"""An IMAP server over TLS on 127.0.0.1 that lets every login in, for checking which certificates
a client trusts. Usage: imap_tls_stub.py <certificate.pem> <key.pem>. Prints its port, then serves
until it is ended; a client that refuses the certificate only ends its own connection."""
import socket
import ssl
import sys
import threading

MAX_LINE = 8192


def serve(raw, context):
    try:
        with context.wrap_socket(raw, server_side=True) as conn:
            conn.settimeout(30)
            reader = conn.makefile("rb")
            conn.sendall(b"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] stub ready\r\n")
            while True:
                line = reader.readline(MAX_LINE)
                if not line:
                    return
                parts = line.split(None, 2)
                # A literal ({n} at the end) comes after a continuation, then the command goes on.
                while line.rstrip(b"\r\n").endswith(b"}") and b"{" in line:
                    size = int(line.rstrip(b"\r\n").rsplit(b"{", 1)[1][:-1].rstrip(b"+") or 0)
                    if size > MAX_LINE:
                        return
                    conn.sendall(b"+ go\r\n")
                    reader.read(size)
                    line = reader.readline(MAX_LINE)
                if len(parts) < 2:
                    continue
                tag, verb = parts[0], parts[1].upper()
                if verb == b"CAPABILITY":
                    conn.sendall(b"* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n")
                if verb == b"LOGOUT":
                    conn.sendall(b"* BYE\r\n" + tag + b" OK LOGOUT done\r\n")
                    return
                conn.sendall(tag + b" OK " + verb + b" done\r\n")
    except (OSError, ValueError):
        pass  # a refused certificate, a closed connection


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw, context), daemon=True).start()


if __name__ == "__main__":
    main()
