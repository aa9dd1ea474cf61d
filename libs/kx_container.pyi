from typing import Any, Callable, Dict, Iterable, Mapping, Optional, Tuple, Union

class kx_container:
    """
    kx_container format
    """

    version: bytes
    version_rev: bytes
    kx_key: bytes
    kx_iv: bytes
    firstBytes: int
    meta: Any
    # Set by createContainer: the input files of the last container made.
    cfg_path: str
    weight_path: str
    names_path: str
    # Set by extractContainer: the unpacked files of the last container read.
    tmp_cfg: str
    tmp_weight: str
    tmp_names: str
    # When callable, the weights copy reports (done_bytes, total_bytes) to it
    # about every 100 ms and at the end; total is None for a stream.
    progress: Optional[Callable[[int, Optional[int]], object]]
    # The trust policy: None (then the file KX_TRUSTED_KEYS names, if set),
    # else the public keys a container must be signed with (ECC key objects,
    # their PEM or OpenSSH text, or 32 raw bytes).
    trusted_keys: Optional[Iterable[Any]]

    def __init__(self, version: str = "01", trusted_keys: Optional[Iterable[Any]] = None) -> None: ...
    def encrypt(self, data_path: str, firstBytes: Optional[object] = None) -> Tuple[int, bytes]: ...
    def encrypt_json(self, data: Union[str, bytes], firstBytes: Optional[object] = None) -> Tuple[int, bytes]: ...
    def createContainer(
        self,
        cfg_path: str,
        weight_path: str,
        names_path: str,
        c_path: str,
        json_content: Mapping[str, Any] = ...,
        seal: bool = False,
        signing_key: Optional[Any] = None,
    ) -> None: ...
    def extractContainer(self, c_path: str) -> None: ...
    def cleanup(self) -> None: ...
    # keys: sealed, signed, key_id, intact, trusted, problem.
    def verifyContainer(self, c_path: str) -> Dict[str, Any]: ...
