# The burst benchmark's script: a little memory of its own, then alive for two seconds,
# so that all the burst's runs are alive at once.
import time


def SCRIPT_V3(h, cust, zone, prev_state, prev_ext, state, ext,
              prev_hw, prev_hw_ext, prev_hw_value, hw, hw_ext, hw_value):
    data = [str(i) * 10 for i in range(5000)]
    time.sleep(2)
    return len(data)
