# Type stub of VentarModule, the module the script server makes for every script run.
# For editors and type checkers (mypy); the module itself exists only inside the server.
# Every function takes the entry function's handle first and positional arguments only.
# Integers may also be given as texts holding an integer ('12', '0x1F') and must fit in
# 32 bits; texts may be any value, the server takes str() of it. A call that fails raises
# SystemError saying which argument and why. See the authors' guide (SCRIPTS.md).

# --- writes: act in Contact ID runs only; an XDEV run ignores them ---

def add_to_log(handle: int, tec_code: int, evclass: int, add_info: str, xonum: str, /) -> None:
    """Writes an entry in the kernel's event log for the event's object."""

def add_to_log_by_num(handle: int, zone_num: int, tec_code: int, evclass: int, add_info: str,
                      xonum: str, /) -> None:
    """Writes an event-log entry for zone zone_num of the event's device."""

def add_to_log_by_childs(handle: int, tec_code: int, evclass: int, add_info: str, xonum: str,
                         section: int = 0, /) -> None:
    """Writes an event-log entry for the child objects of the event's object."""

def update_cust_state(handle: int, newstate: int, newextstate: int, /) -> None:
    """Sets the state and extended state of the event's object."""

def update_cust_state_by_num(handle: int, zone_num: int, newstate: int, newextstate: int, /) -> None:
    """Sets the state of zone zone_num of the event's device."""

def update_cust_state_by_childs(handle: int, newstate: int, newextstate: int, section: int = 0,
                                /) -> None:
    """Sets the state of the child objects of the event's object."""

def update_hw_state(handle: int, hw_newstate: int, hw_newextstate: int, hw_newhwstate: int,
                    /) -> None:
    """Sets the state, extended state and value of the event's device."""

def update_hw_state_by_num(handle: int, zone_num: int, hw_newstate: int, hw_newextstate: int,
                           hw_newhwstate: int, /) -> None:
    """Sets the device state of zone zone_num of the event's device."""

def update_hw_state_by_childs(handle: int, hw_newstate: int, hw_newextstate: int,
                              hw_newhwstate: int, section: int = 0, /) -> None:
    """Sets the device state of the child objects of the event's device."""

def update_alarm(handle: int, glass_id: int, tec_code: int, add_info: str, /) -> None:
    """Raises or updates an alarm of the event's object on the operator's alarm panel glass_id."""

def update_alarm_by_num(handle: int, zone_num: int, glass_id: int, tec_code: int, add_info: str,
                        /) -> None:
    """Raises or updates an alarm for zone zone_num of the event's device."""

def update_alarm_by_childs(handle: int, glass_id: int, tec_code: int, add_info: str,
                           section: int = 0, /) -> None:
    """Raises or updates an alarm for the child objects of the event's object."""

def remove_alarm(handle: int, pot_id: int, /) -> None:
    """Removes the alarm pot_id of the event's object."""

def remove_alarm_by_num(handle: int, zone_num: int, pot_id: int, /) -> None:
    """Removes the alarm pot_id of zone zone_num of the event's device."""

def remove_alarm_by_childs(handle: int, pot_id: int, section: int = 0, /) -> None:
    """Removes the alarm pot_id of the child objects of the event's object."""

# --- reads: wait for the kernel's answer; -1 when none came in the request time-out ---

def get_state(handle: int, cust_number: str, /) -> int:
    """The object's state."""

def get_ext_state(handle: int, cust_number: str, /) -> int:
    """The object's extended state."""

def get_hw_state(handle: int, cust_number: str, /) -> int:
    """The device's state."""

def get_hw_ext_state(handle: int, cust_number: str, /) -> int:
    """The device's extended state."""

def get_hw_value(handle: int, cust_number: str, /) -> int:
    """The device's value."""

# --- commands: any run; sent at once, the kernel's outcome is not reported ---

def show_cameras(handle: int, cust_number: str, /) -> None:
    """Shows the cameras assigned to an object."""

def show_camera_by_ip(handle: int, ip: str, num: int, /) -> None:
    """Shows camera num of the video server at address ip."""

def show_camera_by_name(handle: int, name: str, /) -> None:
    """Shows a camera by its name."""

def send_command(handle: int, cust_number: str, pcCode: int, intParam1: int = -1, /) -> None:
    """Sends command pcCode, with its parameter intParam1, to an object (e.g. an output)."""

def send_skd_command(handle: int, id_obj: str, cmd: int, /) -> None:
    """Sends command cmd to an access-control object."""

def set_exec_state(handle: int, id_obj: str, num: int, on_time: int, off_time: int, /) -> None:
    """Switches output num of an executive device; on_time and off_time in seconds."""
