"""The SMTP server that the mail tests send to: aiosmtpd on a free loopback
port, keeping every message it accepts.

    python3 smtp_sink.py [--tls CERT KEY] [--require-starttls] [--login USER PASSWORD]

With --tls it offers STARTTLS with that certificate; --require-starttls
refuses mail in the clear; --login asks for that login (over TLS only).
Once it listens it prints "Listening on PORT". For each message it accepts
it prints one JSON line: the envelope, the message's headers as a mail
reader decodes them, its text, the parser's complaints, and the raw message.
It ends when its standard input closes.
"""

import argparse
import asyncio
import email
import email.policy
import json
import socket
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Sink:
    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        body = message.get_body(preferencelist=("plain",))
        report = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": session.ssl is not None,
            "login": session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else "",
            "headers": {name: str(value) for name, value in message.items()},
            "header_count": len(message.items()),
            "content_type": message.get_content_type(),
            "charset": message.get_content_charset(),
            "text": body.get_content() if body is not None else None,
            "defects": [type(d).__name__ for d in message.defects] + [type(d).__name__ for h in message.values() for d in getattr(h, "defects", ())],
            "raw": raw.decode("ascii", "replace"),
        }
        print(json.dumps(report), flush=True)
        return "250 Message accepted"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--require-starttls", action="store_true")
    parser.add_argument("--login", nargs=2, metavar=("USER", "PASSWORD"))
    args = parser.parse_args()

    context = None
    if args.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(*args.tls)

    def authenticate(server, session, envelope, mechanism, data):
        ok = isinstance(data, LoginPassword) and args.login and \
            (data.login.decode(), data.password.decode()) == tuple(args.login)
        # A refusal must say so (handled=False): aiosmtpd then answers 535.
        return AuthResult(success=bool(ok), handled=False, auth_data=data)

    def factory():
        return SMTP(Sink(), hostname="sink.test", tls_context=context, require_starttls=args.require_starttls,
                    auth_required=bool(args.login), auth_require_tls=True,
                    authenticator=authenticate if args.login else None)

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)

    async def serve():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(factory, sock=sock)
        print(f"Listening on {sock.getsockname()[1]}", flush=True)
        # Until the test closes our standard input.
        await loop.run_in_executor(None, sys.stdin.read)
        server.close()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
