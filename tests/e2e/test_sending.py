"""The sending side in NR mode against receivers that ask at once.

A receiver that answers each offer with its M_GET at once and confirms each file as it
completes sends the confirmation of one file and the request for the next close
together, in either order. kestd must send nothing of a file before its M_GET and serve
that M_GET, whichever comes first. Every file arrives once and identical, and the
outbound is cleaned as its lines say.
"""

import os
import re

from harness import SLOW
from peer import M_GOT, Offer
from proxies import B_ADDR, B_BASE, PAIR_PASSWORD, Pair
from transfer_env import MTIME, flow_path, inetd_session, make_system, payload, peer_config, sha

BIG = 2 * 1024 * 1024


def test_peer_that_asks_at_once_gets_every_file_once(tmp_path):
    system = make_system(tmp_path / "k")
    src = tmp_path / "files"
    src.mkdir()
    names = ["big.bin", "small1.txt", "small2.txt"]
    datas = [payload(BIG, 1), payload(700, 2), payload(90, 3)]
    for n, d in zip(names, datas):
        (src / n).write_bytes(d)
        os.utime(src / n, (MTIME, MTIME))
    flow_path(system).write_text("".join(f"^{src / n}\n" for n in names))

    def confirmation_alone_first(session, offer):
        """The M_GOT of the file before goes out alone, and kestd has handled it, before
        the offer is answered: a sender that takes it as the answer sends data unasked."""
        if offer.offset == -1 and offer.name != names[0]:
            before = names[names.index(offer.name) - 1]
            session.flush()
            system.wait_log(r"sent: \S*/%s \(" % re.escape(before))
        return None

    res, status = inetd_session(system, peer_config(tmp_path, nr=True,
                                                    on_offer=confirmation_alone_first))
    log = system.log_text()
    assert res.ok and status == 0, (res, log)
    assert "unexpected M_GET" not in log
    assert res.violations == []
    # each file offered at -1, then once more at the offset asked; nothing else
    want = []
    for n, d in zip(names, datas):
        want += [f"{n} {len(d)} {MTIME} -1", f"{n} {len(d)} {MTIME} 0"]
    assert res.commands("FILE") == want
    assert {r.name: r.sha256 for r in res.received} == {
        n: sha(d) for n, d in zip(names, datas)}
    assert res.duplicates == [] and res.interrupted == []
    assert not flow_path(system).exists()
    assert list(src.iterdir()) == []
    assert "S/R: 3/0 (%d/0 bytes)" % sum(map(len, datas)) in log


def test_offer_waits_while_a_file_asked_again_goes_out(tmp_path):
    """The receiver takes a.bin but asks for it again instead of confirming it, just
    after b.bin was offered. b.bin waits for its own M_GET while a.bin goes out again,
    and that M_GET, sent once kestd is at a.bin, is served."""
    system = make_system(tmp_path / "k")
    src = tmp_path / "files"
    src.mkdir()
    names = ["a.bin", "b.bin"]
    datas = [payload(700, 4), payload(90, 5)]
    for n, d in zip(names, datas):
        (src / n).write_bytes(d)
        os.utime(src / n, (MTIME, MTIME))
    flow_path(system).write_text("".join(f"^{src / n}\n" for n in names))
    a_args = f"a.bin {len(datas[0])} {MTIME}"
    swallowed = []

    def ask_again(session, offer):
        if offer.name == "a.bin" and offer.offset == 0 and not swallowed:
            # a.bin is taken, and its M_GOT held back for good
            send = session.send_command

            def without_got_of_a(code, text=b"", encipher=None):
                if code == M_GOT and text == a_args and not swallowed:
                    swallowed.append(text)
                    return None
                return send(code, text, encipher)
            session.send_command = without_got_of_a
        elif offer.name == "b.bin" and offer.offset == -1:
            session._ask_for(Offer("a.bin", len(datas[0]), MTIME, 0), 0)
            session.flush()
            system.wait_log(r"(?s)sending a\.bin from 0.*sending a\.bin from 0")
        return None

    res, status = inetd_session(system, peer_config(tmp_path, nr=True, on_offer=ask_again))
    log = system.log_text()
    assert swallowed, res
    assert res.ok and status == 0, (res, log)
    assert "unexpected M_GET" not in log
    assert res.violations == []
    assert res.commands("FILE") == [f"{a_args} -1", f"{a_args} 0", f"b.bin 90 {MTIME} -1",
                                    f"{a_args} 0", f"b.bin 90 {MTIME} 0"]
    assert {r.name: r.sha256 for r in res.received} == {
        n: sha(d) for n, d in zip(names, datas)}
    assert not flow_path(system).exists()
    assert list(src.iterdir()) == []
    assert "S/R: 2/0 (%d/0 bytes)" % sum(map(len, datas)) in log


def test_kestd_calling_kestd_in_nr_mode(tmp_path):
    """Ten sessions, each with fresh systems: a 2 MB file and two small ones from A's
    flow file, B's box both ways in NR mode."""
    for run in range(10):
        pair = Pair(tmp_path / f"run{run}")
        pair.a.write_config(f"node {B_ADDR} {pair.b_hosts} {PAIR_PASSWORD} -nr\ntry 3\n")
        pair.fill(sizes=(BIG, 3000, 120))
        with pair.start_b():
            r = pair.call(timeout=60 * SLOW)
        a_log, b_log = pair.a.log_text(), pair.b.log_text()
        assert "unexpected M_GET" not in a_log + b_log, (run, a_log)
        assert "got offset request for gone-after.bin" in b_log, (run, b_log)
        pair.check_exchange(r)
        assert not (pair.a.outbound / f"{B_BASE}.flo").exists()
