# Sleeps cust tenths of a second.
import time


def SCRIPT_V3(h, cust, *args):
    time.sleep(cust / 10.0)
