# Loops until the server's run limit stops it.
def SCRIPT_V3(h, cust, *args):
    n = 0
    while True:
        n += 1
