"""The box's side of the fleet's object store: models in (publish, sync),
recordings out. The store is any S3-compatible service; nothing read from it
is trusted until checked (keys.py, the manifest's signature, the container's
seal)."""
