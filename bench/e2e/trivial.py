# The trivial script of the end-to-end benchmark: the entry is called and returns.
def SCRIPT_V3(h, cust, zone, prev_state, prev_ext, state, ext,
              prev_hw, prev_hw_ext, prev_hw_value, hw, hw_ext, hw_value):
    return None
