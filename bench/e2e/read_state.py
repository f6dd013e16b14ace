# Times state reads as the script sees them and reports the times (nanoseconds) to the
# kernel in one command; a read with a wrong answer is reported as -1.
import time
import VentarModule as vm

READS = 20


def SCRIPT_V3(h, *args):
    times = []
    for _ in range(READS):
        start = time.perf_counter_ns()
        value = vm.get_state(h, '2001')
        elapsed = time.perf_counter_ns() - start
        times.append(elapsed if value == 3 else -1)
    vm.send_command(h, ','.join(str(t) for t in times), 0)
