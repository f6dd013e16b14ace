# One event in ten reads a state: the slow-kernel benchmark answers those reads late.
import VentarModule as vm


def SCRIPT_V3(h, *args):
    if h % 10 == 0:
        vm.get_state(h, '3001')
