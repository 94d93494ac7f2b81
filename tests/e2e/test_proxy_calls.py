"""kestd calling kestd through a real HTTP proxy (tinyproxy) and SOCKS server (danted)."""

import contextlib
import os
import re
import socket

import pytest

from proxies import (B_BASE, DANTED, TINYPROXY, Danted, Pair, SystemUser, Tinyproxy,
                     block_rule, have, log_lines, read_try)

pytestmark = pytest.mark.skipif(
    not (have(TINYPROXY) and have(DANTED)),
    reason="tinyproxy and dante-server are needed (scripts/deps.sh installs them)")

PROXY_PW = "Px-s3cr3t"
SOCKS_PW = "Sx-4711pw"


@contextlib.contextmanager
def route(tmp_path, kind):
    """Start the servers of one route; yields (A's settings, expected A log lines, servers)."""
    with contextlib.ExitStack() as stack:
        d = tmp_path / "srv"
        if kind in ("proxy", "proxy+auth", "proxy+socks"):
            auth = "BasicAuth alice %s\n" % PROXY_PW if kind != "proxy" else ""
            tp = stack.enter_context(Tinyproxy(d, auth))
            creds = f"/alice/{PROXY_PW}" if auth else ""
        if kind.startswith("socks") or kind == "proxy+socks":
            method, creds_s = "none", ""
            if kind == "socks5":
                creds_s = "/"
            elif kind == "socks5+user":
                if os.geteuid() != 0:
                    pytest.skip("danted's user name method needs a system user: run as root")
                user = stack.enter_context(SystemUser(f"kc{os.getpid()}", SOCKS_PW))
                method, creds_s = "username", f"/{user.name}/{SOCKS_PW}"
            sd = stack.enter_context(Danted(d, method))
        if kind == "proxy" or kind == "proxy+auth":
            yield (f"proxy 127.0.0.1:{tp.port}{creds}\n",
                   [f"connected to proxy 127.0.0.1:{tp.port}"], (tp,))
        elif kind == "proxy+socks":
            yield (f"proxy 127.0.0.1:{tp.port}{creds}\nsocks 127.0.0.1:{sd.port}\n",
                   [f"connected to proxy 127.0.0.1:{tp.port}",
                    f"connected to socks4 127.0.0.1:{sd.port}"], (tp, sd))
        else:
            v = "4" if kind == "socks4" else "5"
            yield (f"socks 127.0.0.1:{sd.port}{creds_s}\n",
                   [f"connected to socks{v} 127.0.0.1:{sd.port}"], (sd,))


@pytest.mark.parametrize("kind", ["proxy", "proxy+auth", "socks4", "socks5", "socks5+user",
                                  "proxy+socks"])
def test_session_through(tmp_path, kind):
    with route(tmp_path, kind) as (settings, lines, servers):
        pair = Pair(tmp_path / "pair", a_extra=settings)
        pair.fill()
        with pair.start_b():
            r = pair.call()
        pair.check_exchange(r)
        a_log = log_lines(pair.a.log_text())
        for line in lines:
            assert a_log.count(line) == 1, (line, pair.a.log_text())
        # the dialogue came before the session, which ran inside the tunnel
        assert a_log.index(lines[-1]) < a_log.index("connected")
        if kind == "socks5+user":
            assert "Socks5, Auth=2" in a_log
        text = pair.a.log_text()
        assert PROXY_PW not in text and SOCKS_PW not in text
        if kind.startswith("proxy"):
            target = (f"127.0.0.1:{servers[1].port}" if kind == "proxy+socks"
                      else f"127.0.0.1:{pair.b.port}")
            assert re.search(r"CONNECT %s\b" % re.escape(target), servers[0].log()), \
                servers[0].log()
        if "socks" in kind:
            assert re.search(r"pass\(\d+\): tcp/connect \[: .* -> .* 127\.0\.0\.1\.%d\b"
                             % pair.b.port, servers[-1].log()), servers[-1].log()


@pytest.mark.parametrize("kind, server_line, reason", [
    ("proxy", "Connection rejected by proxy (HTTP/1.0 403 ", "Permission denied"),
    ("socks4", "connection rejected by socks4 server (91)", "Permission denied"),
    ("socks5", "connection not allowed by ruleset (socks5)", "Permission denied"),
    ("proxy down", "Unable to connect to proxy server 127.0.0.1:", "Connection refused"),
])
def test_refusal_is_a_failed_try(tmp_path, kind, server_line, reason):
    """A refused tunnel is logged, counted and, at the try limit, holds the node."""
    pair = Pair(tmp_path / "pair", a_extra="try 2\nhold 3600\n")
    pair.fill()
    d = tmp_path / "srv"
    if kind == "proxy":
        # only another port may be tunnelled to: CONNECT to B is forbidden
        servers = Tinyproxy(d, f"ConnectPort {pair.b.port + 1}\n")
        settings = f"proxy 127.0.0.1:{servers.port}\n"
    elif kind == "proxy down":
        servers = socket.socket()  # bound, never listening: connections are refused
        servers.bind(("127.0.0.1", 0))
        settings = f"proxy 127.0.0.1:{servers.getsockname()[1]}\n"
    else:
        servers = Danted(d, "none", block_rule(pair.b.port))
        settings = f"socks 127.0.0.1:{servers.port}{'/' if kind == 'socks5' else ''}\n"
    with servers:
        with open(pair.a.config, "a") as f:
            f.write(settings)
        with pair.start_b():
            r = pair.call(timeout=30)
    text = pair.a.log_text()
    log = log_lines(text)
    assert r.returncode == 2, text  # the calls failed
    assert log.count(f"call to {pair.b.address}") == 2, text
    assert sum(m.startswith(server_line) for m in log) == 2, text
    assert sum(bool(re.fullmatch(rf"unable to connect to \S+: {re.escape(reason)}", m))
               for m in log) == 2, text
    assert any(m.startswith(f"holding {pair.b.address} (") for m in log)
    assert read_try(pair.a.outbound / f"{B_BASE}.try") == (0, 0, reason)
    assert (pair.a.outbound / f"{B_BASE}.hld").exists()
    # no session reached B (only the start-up probe of its port) and nothing left A
    assert "done (from" not in pair.b.log_text()
    assert (pair.a.outbound / f"{B_BASE}.out").exists()
    assert (pair.a.outbound / f"{B_BASE}.flo").exists()
    assert list(pair.b.inbound.iterdir()) == []
