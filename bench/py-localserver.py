#!/usr/bin/env python3
"""A plain Python Unix-socket server: accept, read once, close. The practical
limit for the connection benchmark. Usage: py-localserver.py PATH"""
import os
import socket
import sys

path = sys.argv[1]
if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(50)
while True:
    connection, _ = server.accept()
    data = connection.recv(65536)
    connection.close()
    if data == b"quit":
        break
os.unlink(path)
