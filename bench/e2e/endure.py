# The endurance benchmark's script: the driver puts KIND and MB in front of this text,
# so that one run does one of the things scripts in the field do, big ones included.
import VentarModule as vm


def allocate_bytes():
    block = bytearray(MB << 20)
    block[::4096] = b'x' * len(block[::4096])
    return len(block)


def allocate_objects():
    # Small objects from Python's own allocator, and a list array from the heap.
    items = [str(i) for i in range((MB << 20) // 64)]
    return len(items)


def recurse(n):
    return 0 if n == 0 else 1 + recurse(n - 1)


def SCRIPT_V3(h, cust, zone, prev_state, prev_ext, state, ext,
              prev_hw, prev_hw_ext, prev_hw_value, hw, hw_ext, hw_value):
    if KIND == 'bytes':
        allocate_bytes()
    elif KIND == 'objects':
        allocate_objects()
    elif KIND == 'raise':
        raise ValueError('Ошибка датчика ' + str(cust))
    elif KIND == 'recurse':
        recurse(900)
    elif KIND == 'print':
        for i in range(50):
            print('Тревога: дверь открыта, зона', zone, i)
    elif KIND == 'commands':
        for i in range(300):
            vm.send_command(h, '3001', 12, i)
    elif KIND == 'read':
        vm.get_state(h, '2001')
    elif KIND == 'sleep':
        import time
        time.sleep(0.5)
    elif KIND == 'loop':
        while True:
            pass
