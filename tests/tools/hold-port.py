#!/usr/bin/env python3
"""Another program holding a device: opens PATH, takes the exclusive lock that serial ports
are opened with, prints "held" and keeps both until it is killed.
   hold-port.py PATH"""
import fcntl
import os
import signal
import sys

fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
signal.pause()
