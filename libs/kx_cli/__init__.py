"""The `kx` command: pack and inspect model containers, list and grab from
cameras, follow the GNSS receiver and check what the box needs.

It uses the library's public API only, so it shows what an application sees.
"""
