# Waits for a state the kernel never answers: the run holds on until the time-out.
import VentarModule as vm


def SCRIPT_V3(h, *args):
    vm.get_state(h, '9999')
