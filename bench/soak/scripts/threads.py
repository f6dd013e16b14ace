# Starts threads of its own: a timer that ends 0.3 s later and a worker that ends soon.
import threading
import time


def SCRIPT_V3(h, cust, *args):
    timer = threading.Timer(0.3, lambda: None)
    timer.daemon = True
    timer.start()
    threading.Thread(target=time.sleep, args=(0.1,)).start()
