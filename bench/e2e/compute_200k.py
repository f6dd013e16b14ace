# A computing script of the end-to-end benchmark: 200 000 additions per event.
def SCRIPT_V3(h, *event):
    s = 0
    for i in range(200000):
        s += i
