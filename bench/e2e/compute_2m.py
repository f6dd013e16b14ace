# A computing script of the end-to-end benchmark: 2 000 000 additions per event
# (about 100 ms on 3.14).
def SCRIPT_V3(h, *event):
    s = 0
    for i in range(2000000):
        s += i
