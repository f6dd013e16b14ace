# Reads the state of the event's object; the kernel answers it at once, late, after the
# read's time-out, or never, by the number (the soak's state table).
import VentarModule as vm


def SCRIPT_V3(h, cust, *args):
    vm.send_command(h, 'read %d: %d' % (cust, vm.get_state(h, str(cust))), 0)
