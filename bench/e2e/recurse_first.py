# Run once before the parallel benchmark's trivial figure: recursing 300 deep makes
# Python give its frame stack to the arena allocator in small pieces, before any arena.
def down(n):
    return 0 if n == 0 else 1 + down(n - 1)


def SCRIPT_V3(h, cust, zone, prev_state, prev_ext, state, ext,
              prev_hw, prev_hw_ext, prev_hw_value, hw, hw_ext, hw_value):
    down(300)
