# Fails: the run ends with an error status.
def SCRIPT_V3(h, cust, *args):
    raise ValueError('soak: a script that fails (%d)' % cust)
