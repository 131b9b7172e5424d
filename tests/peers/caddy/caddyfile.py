#!/usr/bin/env python3
"""Writes the Caddyfile of the tests' HTTP/3 server (see
caddy_peer_for_test.h): on 127.0.0.1:PORT as "localhost", with its own CA
("tls internal") kept under DIR/storage, HTTP/1.1, HTTP/2 and HTTP/3 on one
port. Routes:
  /file/<name>  files of DIR/www
  /sse/...      proxied, flushed at once, to the event-stream peer
  anything else proxied to the HTTP peer

  caddyfile.py --dir DIR --port PORT [--http PORT] [--sse PORT]
"""

import argparse
import os
import sys


def write(folder, port, http_port=0, sse_port=0):
    os.makedirs(os.path.join(folder, "www"), exist_ok=True)
    os.makedirs(os.path.join(folder, "home"), exist_ok=True)
    lines = [
        "{",
        "\tadmin off",
        "\tlocal_certs",
        "\tskip_install_trust",
        "\tauto_https disable_redirects",
        "\tstorage file_system %s/storage" % folder,
        "\tservers {",
        "\t\tprotocols h1 h2 h3",
        "\t}",
        "}",
        "https://localhost:%d {" % port,
        "\tbind 127.0.0.1",
        "\ttls internal",
        "\thandle_path /file/* {",
        "\t\troot * %s/www" % folder,
        "\t\tfile_server",
        "\t}",
    ]
    if sse_port:
        lines += [
            "\thandle /sse/* {",
            "\t\treverse_proxy 127.0.0.1:%d {" % sse_port,
            "\t\t\tflush_interval -1",
            "\t\t}",
            "\t}",
        ]
    if http_port:
        lines += [
            "\thandle {",
            "\t\treverse_proxy 127.0.0.1:%d" % http_port,
            "\t}",
        ]
    lines.append("}")
    path = os.path.join(folder, "Caddyfile")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--http", type=int, default=0)
    parser.add_argument("--sse", type=int, default=0)
    args = parser.parse_args()
    write(args.dir, args.port, args.http, args.sse)
    return 0


if __name__ == "__main__":
    sys.exit(main())
