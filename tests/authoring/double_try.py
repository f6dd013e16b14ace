"""Runs one "sh try" of the authors' guide through the test double and prints what the
kernel would receive, one request a line, as the kernel simulator prints it.
    double_try.py LINE      (the line of the "sh try" block's opening fence)"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guide  # noqa: E402

sys.path.insert(0, os.path.join(guide.ROOT, "authoring"))
import ventar_double as vd  # noqa: E402

READS = {"CUSTSTATE": "get_state", "CUSTSTATEEXT": "get_ext_state", "HWSTATE": "get_hw_state",
         "HWEXTSTATE": "get_hw_ext_state", "HWSTATEHW": "get_hw_value"}


def answers(text):
    out = []
    for item in text.split(","):
        value = item.split("@")[0]
        out.append(vd.WITHHOLD if value in ("-", "withhold") else int(value))
    return out


def main(line):
    for at, file, event, fields, states, _ in guide.tries():
        if at != line:
            continue
        double = vd.Double()
        for read, cust, text in states:
            double.state(READS.get(read, read), cust, *answers(text))
        kind = {"xdev": vd.Xdev, "xdev2": vd.Xdev2, "contactid": vd.ContactId}[event]
        run = double.run(guide.examples()[file], kind(**fields), check=False)
        for request in run.requests:
            print(request)
        return 0
    print("no sh try block at line %d" % line, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1])))
