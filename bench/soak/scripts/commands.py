# Sends cust commands (hundreds) of about 2 KB each: enough that a kernel pausing its
# reads for seconds holds up the server's sending.
import VentarModule as vm

PADDING = 'ж' * 2000


def SCRIPT_V3(h, cust, *args):
    for i in range(cust):
        vm.send_command(h, 'команда %d из %d %s' % (i, cust, PADDING), 0)
