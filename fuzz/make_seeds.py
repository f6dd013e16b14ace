#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(code, payload):
    return struct.pack('<HI', code, len(payload)) + payload


def block(data, announced=None):
    size = len(data) if announced is None else announced
    return struct.pack('<i', size) + zlib.compress(data)


def record(kind, data):
    return bytes([kind]) + struct.pack('<H', len(data)) + data


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def kivo_msg():
    every_reader = bytes([0x00, 0x01, 0x02, 0x53, 0xF4, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                          0x0B, 0x0C, 0x0D, 0x0E, 0x0F])
    register = frame(5, struct.pack('<H', 15) + b'3.8')
    write('kivo_msg', 'register', bytes([len(every_reader)]) + every_reader + register)
    write('kivo_msg', 'code_only', bytes([2, 0x00, 0x0A]) + b'\x0a\x00')
    write('kivo_msg', 'prefixed_string', bytes([3, 0x02, 0x0B, 0x02]) +
          frame(2, struct.pack('<i', 5) + b'hello' + struct.pack('<i', 99) + b'x'))
    notice = frame(36, block(b'<CUSTSTATE>5</CUSTSTATE><ThreadPointer>42</ThreadPointer>'))
    write('kivo_msg', 'compressed_text', bytes([2, 0x06, 0x0A]) + notice)
    write('kivo_msg', 'decompress', bytes([4, 0x08, 0x02, 0x0B, 0x0D]) +
          frame(36, block(struct.pack('<i', 3) + b'abc')))
    write('kivo_msg', 'size_lie', bytes([1, 0x07]) + frame(36, block(b'123456789', 10)))
    write('kivo_msg', 'over_announced', bytes([3, 0x01, 0x04, 0x0D]) +
          struct.pack('<HI', 6, 1000) + b'\x0b\x00')


def kernel_handler():
    answer = b'<CUSTSTATE>5</CUSTSTATE><ThreadPointer>42</ThreadPointer>'
    write('kernel_handler', 'answer', record(1, answer))
    write('kernel_handler', 'answer_declared',
          record(1, b'<?xml version="1.0" encoding="windows-1251"?>' + answer))
    script = b'def SCRIPT(*a):\n    print(a)\n'
    xdev = (b'<SCRIPT/><Prev_Cust_State>1</Prev_Cust_State><CustNum>77</CustNum>'
            b'<ZoneNum>3</ZoneNum><Curr_Hw_StateHw>-4</Curr_Hw_StateHw>')
    write('kernel_handler', 'xdev', record(3, script) + record(1, xdev))
    write('kernel_handler', 'xdev_split', record(0x13, script) + record(1, xdev))
    write('kernel_handler', 'xdev_raw_pieces',
          record(2, block(script)[:7]) + record(2, block(script)[7:]) + record(1, xdev))
    xdev2 = b'<SCRIPT_EX/><CustNum>5</CustNum>'
    write('kernel_handler', 'xdev2', record(5, struct.pack('<i', 1234) + script) + record(1, xdev2))
    write('kernel_handler', 'xdev2_id_only', record(5, struct.pack('<i', 7)) + record(1, xdev2))
    contact = ('<CONTACT_ID/><Msg> 12 34 18 11 31 01 01 5C </Msg><OBJ_ID>10</OBJ_ID>'
               '<CustId>20</CustId><USER_ID>3</USER_ID><MSG_ID>4</MSG_ID>'
               '<Cust_Status>1</Cust_Status><CustNumEx>Объект 7</CustNumEx>'
               '<CANDISARM>1</CANDISARM><Chn>2</Chn>').encode('cp1251')
    write('kernel_handler', 'contact_id', record(3, script) + record(1, contact))
    write('kernel_handler', 'bad_answer',
          record(1, b'<HWSTATE>x</HWSTATE><ThreadPointer>1</ThreadPointer>') +
          record(1, b'<hwstatehw>7</hwstatehw>') + record(1, b'<a><b>') +
          record(0x21, answer) + record(6, b'\x01\x02') + record(7, b''))
    write('kernel_handler', 'raw_notice', record(0, block(answer)))


def unpack():
    data = b'The quick brown fox ' * 20
    write('unpack', 'zlib', b'\x00' + block(data))
    write('unpack', 'zlib_short', b'\x00' + block(data, len(data) + 5))
    write('unpack', 'zlib_trailing', b'\x00' + block(b'abc') + b'trailing')
    write('unpack', 'zip', b'\x01' + zip_archive(b'entry.txt', data))
    write('unpack', 'zip_empty_entry', b'\x01' + zip_archive(b'e', b''))


def zip_archive(name, data):
    import io
    import zipfile
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr(name.decode(), data)
    return out.getvalue()


def ini():
    config = ('[LOGS]\nPath=/var/log/ss\n\n; comment\n[KRN]\nHost = 127.0.0.1\nPort=1234\n'
              '[SS]\nVersion=3\n[SS\\1]\nRequestTimeout="10"\n# tail comment\n').encode()
    write('ini', 'config', config + b'\0SS\\1\0RequestTimeout\0 20 ')
    write('ini', 'new_section', config + b'\0NEW\0Key\0\'quoted\'')
    write('ini', 'delete', config + b'\0krn\0PORT')
    write('ini', 'bom_crlf', b'\xef\xbb\xbf[A]\r\nk=v\r\n\0a\0K\0w')
    write('ini', 'comments_only', b'; nothing\n\n# here\n\0S\0k\0v')
    write('ini', 'utf8', '[Раздел]\nКлюч=Значение\n\0Раздел\0ключ\0новое'.encode())


def console():
    write('console', 'help', b'?\n')
    write('console', 'format', b'Echo ?\r\nsecond line')
    write('console', 'quoted', b'echo "a b"  \'c\td\' e\n')
    write('console', 'unknown', b'   whatever   else')
    write('console', 'fail', b'fail now')
    write('console', 'utf8_bom', b'\xef\xbb\xbflog level debug\n')
    write('console', 'utf16le', b'\xff\xfe' + 'log list\r\n'.encode('utf-16-le'))
    write('console', 'utf16be', b'\xfe\xff' + 'Echo Привет'.encode('utf-16-be'))
    write('console', 'controls', b'Echo \x01\x1b[31m\xff\xfe\xc3')


kivo_msg()
kernel_handler()
unpack()
ini()
console()
