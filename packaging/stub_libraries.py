#!/usr/bin/env python3
"""Replaces libraries of a staged package with small stand-ins.

Usage: stub_libraries.py STAGE NAME...   (NAME: a file under STAGE/lib, e.g. librtmp.so.1)

Debian's libcurl is linked with the libraries of protocols this function never speaks
(RTMP, LDAP, GSS-API/Kerberos), and they bring GnuTLS, Kerberos and SASL along: a third
of the package and milliseconds of library constructors on every cold start. A stand-in
keeps the soname, the symbol versions and exactly the symbols that the rest of the
package imports from the real library, so the loader is content:
  - GSS-API calls (gss_*) fail with GSS_S_FAILURE, which libcurl reports as an ordinary
    error (a SOCKS5 proxy that insists on GSS-API is then refused);
  - any other call writes one line naming the function and aborts: it is reachable only
    through an rtmp:// or ldap:// URL;
  - data objects are zero-filled, of the real size.
The stand-ins are built with the system C compiler and link only libc."""

import collections
import os
import re
import subprocess
import sys
import tempfile

GSS_S_FAILURE = 13 << 16  # RFC 2744: the routine error "unspecified failure"


def nm(*args):
    return subprocess.run(["nm", "-D", *args], check=True, capture_output=True, text=True).stdout.splitlines()


def imports(paths):
    """{name: version or None} of the undefined dynamic symbols of paths."""
    wanted = {}
    for path in paths:
        for line in nm("--undefined-only", path):
            fields = line.split()
            if len(fields) >= 2:
                name, _, version = fields[-1].partition("@")
                wanted[name] = version.lstrip("@") or wanted.get(name)
    return wanted


def exports(path):
    """[(name, version or None, kind letter, size)] of the defined dynamic symbols."""
    out = []
    for line in nm("-S", "--defined-only", path):
        fields = line.split()
        if len(fields) == 4:
            _, size, kind, symbol = fields
        elif len(fields) == 3:
            _, kind, symbol = fields
            size = "0"
        else:
            continue
        if kind in "Aa":  # version definitions themselves
            continue
        name, _, version = symbol.partition("@")
        out.append((name, version.lstrip("@") or None, kind, int(size, 16)))
    return out


def stub_source(soname, symbols):
    lines = [f"/* Stand-in for {soname}, made by packaging/stub_libraries.py. */",
             "#include <stdio.h>", "#include <stdlib.h>", "",
             "static void missing(const char *name) {",
             f'  fprintf(stderr, "repomirror: %s of {soname} is not in the package\\n", name);',
             "  abort();", "}", ""]
    for name, _, kind, size in symbols:
        if kind in "TtWiI":
            if name.startswith("gss_"):
                lines.append(f"unsigned {name}(unsigned *minor) {{ if (minor) *minor = 0; return {GSS_S_FAILURE}u; }}")
            else:
                lines.append(f'void {name}(void) {{ missing("{name}"); }}')
        else:
            lines.append(f"_Alignas(16) unsigned char {name}[{max(size, 1)}];")
    return "\n".join(lines) + "\n"


def version_script(symbols):
    by_version = collections.OrderedDict()
    for name, version, _, _ in symbols:
        by_version.setdefault(version, []).append(name)
    if list(by_version) == [None]:
        return None
    unversioned = by_version.pop(None, [])
    nodes = []
    for i, (version, names) in enumerate(by_version.items()):
        names = names + (unversioned if i == 0 else [])
        nodes.append(f"{version} {{ global: {' '.join(n + ';' for n in names)} {'local: *;' if i == 0 else ''} }};")
    return "\n".join(nodes) + "\n"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    stage, names = sys.argv[1], sys.argv[2:]
    lib_dir = os.path.join(stage, "lib")
    replaced = {os.path.join(lib_dir, n) for n in names}
    importers = [os.path.join(stage, "bootstrap")] + [
        os.path.join(lib_dir, f) for f in sorted(os.listdir(lib_dir))
        if os.path.join(lib_dir, f) not in replaced and re.search(r"\.so(\.|$)", f)]
    wanted = imports(importers)
    for path in sorted(replaced):
        soname = subprocess.run(["patchelf", "--print-soname", path], check=True, capture_output=True,
                                text=True).stdout.strip() or os.path.basename(path)
        symbols = [s for s in exports(path) if s[0] in wanted and wanted[s[0]] in (None, s[1])]
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, "stub.c")
            with open(source, "w") as f:
                f.write(stub_source(soname, symbols))
            command = ["cc", "-shared", "-fPIC", "-O2", "-w", "-fno-builtin", f"-Wl,-soname,{soname}"]
            script = version_script(symbols)
            if script:
                with open(os.path.join(work, "versions.map"), "w") as f:
                    f.write(script)
                command.append(f"-Wl,--version-script={os.path.join(work, 'versions.map')}")
            subprocess.run([*command, "-o", path, source], check=True)
        print(f"stub {os.path.basename(path)}: {len(symbols)} symbols")


if __name__ == "__main__":
    main()
