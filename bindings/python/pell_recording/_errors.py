"""The package's errors, and the host library's errors mapped onto them."""
from __future__ import annotations

from typing import NoReturn, Optional

from . import _native

# The module's code for a capture that could not read its data: a source that failed part way.
SOURCE_FAILED = 9010020


class PellRecordingError(Exception):
    """An error of the recording module, or below it.

    ``code`` is the module's error code (9010002 permission refused, 9010023 the capture could not
    start, 9010020 the source failed part way; None for an error of this package's own),
    ``message`` the module's text byte for byte, ``cause`` the reason below it in English
    (``unknown capture device "tnoe"; did you mean tone?``), empty when nothing below said why.
    ``domain`` and ``cause_code`` say which layer gave the cause, and its own code.
    """

    def __init__(self, code: Optional[int], message: str, cause: str = "", *, subject: str = "pell-recording",
                 domain: str = "", cause_code: int = 0) -> None:
        super().__init__(code, message, cause)
        self.code = code
        self.message = message
        self.cause = cause
        self.subject = subject
        self.domain = domain
        self.cause_code = cause_code

    def __str__(self) -> str:
        head = self.message if self.code is None else f"{self.code} {self.message}".rstrip()
        if not self.cause or self.cause == self.message:
            return head
        return f"{head}: {self.cause}" if head else self.cause


class RecordingBusyError(PellRecordingError):
    """A recording of the module is under way (in this thread or another): stop it first."""


def raise_host_error(error: _native.HostError) -> NoReturn:
    domain, code, text = error.args
    if domain == _native.HOST_DOMAIN and code == _native.INVALID_OPTION:
        raise ValueError(text) from None
    if domain == _native.HOST_DOMAIN and code == _native.ALREADY_RECORDING:
        raise RecordingBusyError(None, "a recording is already under way; stop it before starting another",
                                 domain=domain, cause_code=code) from None
    raise PellRecordingError(None, text, text, domain=domain, cause_code=code) from None
