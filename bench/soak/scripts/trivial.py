# Returns at once.
def SCRIPT_V3(h, cust, *args):
    return None
