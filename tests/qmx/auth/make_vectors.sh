#!/bin/sh
# Computes the expected values of signer_test.cc with the openssl command
# line only, from canonical requests written out by hand below. Run it and
# paste its output into the test when a case changes:
#   sh tests/qmx/auth/make_vectors.sh
set -eu

AK='AKIDEXAMPLE'
SK='wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY'
DATE='2024-01-02T03:04:05Z'   # Unix time 1704164645
PREFIX="qmx-auth-v1/$AK/$DATE/1800"

hmac_hex() {  # key, data -> lower-case hex HMAC-SHA256
  printf '%s' "$2" | openssl dgst -sha256 -hmac "$1" | awk '{print $NF}'
}

SIGNING_KEY=$(hmac_hex "$SK" "$PREFIX")
echo "signing_key $SIGNING_KEY"

# name, signed header names, canonical request (printf format, \n = 0x0A)
sign() {
  # Piped, not captured: $(...) would strip the trailing line feeds of a
  # request without signed headers.
  sig=$(printf "$3" | openssl dgst -sha256 -hmac "$SIGNING_KEY" | awk '{print $NF}')
  echo "$1 $PREFIX/$2/$sig"
}

sign put 'content-length;content-md5;content-type;host;x-qmx-acl;x-qmx-date;x-qmx-storage-class' \
'PUT\n/b/k\n\ncontent-length:11\ncontent-md5:XrY7u%%2BAe7tCTyyK7j1rNww%%3D%%3D\ncontent-type:text%%2Fplain\nhost:127.0.0.1%%3A9000\nx-qmx-acl:private\nx-qmx-date:2024-01-02T03%%3A04%%3A05Z\nx-qmx-storage-class:STANDARD'

sign upload_part 'content-length;content-md5;host;x-qmx-date' \
'PUT\n/b/dir/obj\npartNumber=3&uploadId=abc\ncontent-length:5\ncontent-md5:XUFAKrxLKna5cZ2REBfFkg%%3D%%3D\nhost:tav.example.com\nx-qmx-date:2024-01-02T03%%3A04%%3A05Z'

sign initiate 'content-type;host;x-qmx-date' \
'POST\n/b/k\nuploads=\ncontent-type:application%%2Foctet-stream\nhost:tav.example.com\nx-qmx-date:2024-01-02T03%%3A04%%3A05Z'

sign get_acl 'host;x-qmx-date' \
'GET\n/b/k\nacl=\nhost:tav.example.com\nx-qmx-date:2024-01-02T03%%3A04%%3A05Z'

sign meta 'host;x-qmx-date;x-qmx-meta-a;x-qmx-meta-a-b;x-qmx-meta-color' \
'PUT\n/b/k\n\nhost:tav.example.com\nx-qmx-date:2024-01-02T03%%3A04%%3A05Z\nx-qmx-meta-a-b:2\nx-qmx-meta-a:1\nx-qmx-meta-color:red%%20%%20car'

sign session 'host;x-qmx-date;x-qmx-security-token' \
'GET\n/b/k\n\nhost:tav.example.com\nx-qmx-date:2024-01-02T03%%3A04%%3A05Z\nx-qmx-security-token:tok%%2Fen%%2B1'

sign path 'host' \
'DELETE\n/b/a%%20b%%2Bc%%3Dd/%%C3%%A9/\n\nhost:tav.example.com'

sign empty_path 'host' \
'HEAD\n/\n\nhost:tav.example.com'

sign no_signed_headers '' \
'GET\n/b/k\n\n'

echo "md5_hello_world $(printf 'hello world' | openssl dgst -md5 -binary | base64)"
echo "md5_hello $(printf 'hello' | openssl dgst -md5 -binary | base64)"
echo "md5_empty $(printf '' | openssl dgst -md5 -binary | base64)"
echo "hmac_jefe $(hmac_hex 'Jefe' 'what do ya want for nothing?')"
