"""Secure Boot for one boot test: keys made for the run, their variables for the firmware's store, and signing.

Keys are made afresh in the run's folder (openssl: a self-signed RSA-2048 certificate each for PK, KEK and db),
turned into EFI signature lists (cert-to-efi-sig-list) and written into the variable file with the attributes
that the firmware gives key variables (variable_store.py). Images are signed with the db key (sbsign).
"""
import os
import subprocess

import variable_store
from variable_store import AUTHENTICATED_KEY_ATTRIBUTES, EDK2_SECURE_BOOT_ENABLE, EFI_GLOBAL_VARIABLE, \
    EFI_IMAGE_SECURITY_DATABASE, NV_BOOTSERVICE, NV_NON_VOLATILE

KEY_OWNER = "6f6b6176-7465-7473-2d6b-657973000000"  # the signature owner of the test keys
KEY_VARIABLES = (("PK", EFI_GLOBAL_VARIABLE), ("KEK", EFI_GLOBAL_VARIABLE), ("db", EFI_IMAGE_SECURITY_DATABASE))


class TestKeys:
    def __init__(self, config, folder):
        self.config = config
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.lists = {}
        for name, _ in KEY_VARIABLES:
            key, cert, signature_list = (self.path(name, suffix) for suffix in ("key", "crt", "esl"))
            subprocess.run([config["openssl"], "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
                            "-days", "30", "-subj", "/CN=tovak test %s/" % name, "-keyout", key, "-out", cert],
                           check=True, capture_output=True)
            subprocess.run([config["cert_to_efi_sig_list"], "-g", KEY_OWNER, cert, signature_list], check=True,
                           capture_output=True)
            self.lists[name] = open(signature_list, "rb").read()

    def path(self, name, suffix):
        return os.path.join(self.folder, "%s.%s" % (name, suffix))

    def write_variable_file(self, path, file_size, enabled):
        """PK, KEK and db enrolled; with enabled False also EDK2's "SecureBootEnable" 0, which keeps Secure Boot
        off (SecureBoot 0) although the PK has ended setup mode (SetupMode 0)."""
        variables = [(name, vendor, AUTHENTICATED_KEY_ATTRIBUTES, self.lists[name]) for name, vendor in KEY_VARIABLES]
        if not enabled:
            variables.append(("SecureBootEnable", EDK2_SECURE_BOOT_ENABLE, NV_NON_VOLATILE | NV_BOOTSERVICE, b"\0"))
        variable_store.write_variable_file(path, file_size, variables)

    def sign(self, image, signed):
        subprocess.run([self.config["sbsign"], "--key", self.path("db", "key"), "--cert", self.path("db", "crt"),
                        "--output", signed, image], check=True, capture_output=True)
