"""A generated nodelist of the example network, for the nodelist tests and the bench."""

DOWN_ADDR = "2:5020/3@fidonet"
DOWN_BASE = "139c0003"
HOLD_ADDR = "2:5020/4@fidonet"
HOLD_BASE = "139c0004"
SYS = "Example_City,Example_Sysop,-Unpublished-,300"


def nodelist(path, b_port, down_port=None, size=30000):
    """A generated nodelist of `size` entries (every flag form among them), with B at
    127.0.0.1:b_port (b_port None: B not listed) and, when down_port is given, node 3
    of net 5020 Down and node 4 on Hold at 127.0.0.1:down_port."""
    lines = [";A Example network nodelist for day 100", ";",
             f"Zone,2,Zone_Two,{SYS},CM,IBN,INA:z2.example.net"]
    forms = ["IBN:f{n}.n{net}.example.net", "IBN,INA:f{n}.n{net}.example.org",
             "IBN:24555,INA:f{n}.example.net", "IBS,IBN:f{n}.n{net}.example.net:24556",
             "U,IBN:user.example.net"]
    net, n = 5020, 0
    while len(lines) < size + 2:
        if n == 0:
            lines.append(f"Host,{net},Net_{net},{SYS}")
        n += 1
        if net == 5020 and n == 2 and not b_port:
            continue
        if net == 5020 and n == 2:
            lines.append(f",2,Node_B,{SYS},XA,IBN:127.0.0.1:{b_port}")
        elif net == 5020 and n == 3 and down_port:
            lines.append(f"Down,3,Node_Three,{SYS},IBN:127.0.0.1:{down_port}")
        elif net == 5020 and n == 4 and down_port:
            lines.append(f"Hold,4,Node_Four,{SYS},IBN:127.0.0.1:{down_port}")
        elif n % 97 == 0:
            lines.append(f"Pvt,{n},Private_{n},{SYS}")
        else:
            kw = "Hub" if n % 50 == 1 else ""
            lines.append(f"{kw},{n},System_{n},{SYS},CM,{forms[n % len(forms)].format(n=n, net=net)}")
        if n == 999:
            net, n = net + 1, 0
    path.write_text("\r\n".join(lines) + "\r\n\x1a")
    return len(lines) - 2  # entries: every line but the two comments
