# Allocates cust MB (40 to 160) and touches every page, then lets it go.
import time


def SCRIPT_V3(h, cust, *args):
    block = b'x' * (cust << 20)
    time.sleep(0.2)
    return len(block)
