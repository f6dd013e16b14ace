# Recurses until Python's recursion limit stops it.
def deeper(n):
    return deeper(n + 1) + 1


def SCRIPT_V3(h, cust, *args):
    deeper(0)
