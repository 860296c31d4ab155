"""Independent sealing and opening of "enc:v1:" values for the secrets tests.

usage: aesgcm_peer.py seal KEYHEX PLAIN   -> prints the sealed text
       aesgcm_peer.py open KEYHEX SEALED  -> prints the plain text
Exit code 3 when the cryptography module is missing.
"""
import base64
import os
import sys

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    sys.exit(3)

PREFIX = "enc:v1:"


def main() -> int:
    mode, key_hex, value = sys.argv[1], sys.argv[2], sys.argv[3]
    cipher = AESGCM(bytes.fromhex(key_hex))
    if mode == "seal":
        nonce = os.urandom(12)
        sealed = nonce + cipher.encrypt(nonce, value.encode("utf-8"), None)
        sys.stdout.write(PREFIX + base64.b64encode(sealed).decode("ascii"))
        return 0
    if mode == "open":
        if not value.startswith(PREFIX):
            return 1
        raw = base64.b64decode(value[len(PREFIX):], validate=True)
        plain = cipher.decrypt(raw[:12], raw[12:], None)
        sys.stdout.write(plain.decode("utf-8"))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
