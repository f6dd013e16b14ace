# Prints Cyrillic text and sends it in a command.
import VentarModule as vm


def SCRIPT_V3(h, cust, *args):
    text = 'Сценарий: объект %d — проверка связи, «ёлка»' % cust
    print(text)
    vm.send_command(h, text, 0)
