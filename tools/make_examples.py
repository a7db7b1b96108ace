#!/usr/bin/env python3
"""Writes the example catalogs, package archives and device list under examples/.

Run from anywhere: python3 tools/make_examples.py [EXAMPLES_DIR]
The output is deterministic; rerunning it reproduces the committed files.

Catalog files are Windows text files (CR LF). Three package lists carry
Chinese descriptions, each in a different encoding:
  HwidsList_7x64.txt  GBK without a mark (read in the host code page, so the
                      server and catalogcheck need --codepage GBK / a GBK host)
  HwidsList_7x86.txt  UTF-16 LE with the mark FF FE
  HwidsList_8x64.txt  UTF-8 with the mark EF BB BF
Every other file is pure ASCII, which reads the same in any host code page.

Package block layout in a package list, starting at line b:
  b      package path (contains Drivers\\Files)
  b+1    version          b+2  date           b+3  vendor
  b+4    description, passed to clients
  b+5    device class     b+6  class GUID     b+7  number of entries
  b+8+k  hardwareid=value, the entry of the hardware ID with entry offset k
An empty line follows each block. Index lines read "hardwareid=date,b,k".
"""

import os
import shutil
import sys

CLASS_GUIDS = {
    "Net": "{4d36e972-e325-11ce-bfc1-08002be10318}",
    "MEDIA": "{4d36e96c-e325-11ce-bfc1-08002be10318}",
    "Display": "{4d36e968-e325-11ce-bfc1-08002be10318}",
    "SDHost": "{a0a588a4-c46f-4b37-b7ea-c82fe89870c6}",
}

# Each package: path, version, date, vendor, class, Chinese and ASCII
# descriptions, entries (hardware ID, value passed to clients) and the size of
# its placeholder archive in bytes (None: no archive on disk).
INTEL_I219 = [
    (r"PCI\VEN_8086&DEV_15B8&SUBSYS_00008086&REV_10", "Intel(R) Ethernet Connection (2) I219-V"),
    (r"PCI\VEN_8086&DEV_15B8", "Intel(R) Ethernet Connection (2) I219-V"),
    (r"PCI\VEN_8086&DEV_15B7", "Intel(R) Ethernet Connection (2) I219-LM"),
    (r"PCI\VEN_8086&DEV_15BC", "Intel(R) Ethernet Connection (7) I219-V"),
]
REALTEK_HDA = [
    (r"HDAUDIO\FUNC_01&VEN_10EC&DEV_0892", "Realtek High Definition Audio"),
    (r"HDAUDIO\FUNC_01&VEN_10EC&DEV_0887", "Realtek High Definition Audio"),
    (r"HDAUDIO\FUNC_01&VEN_10EC&DEV_0662", "Realtek High Definition Audio"),
]
NVIDIA_GEFORCE = [
    (r"PCI\VEN_10DE&DEV_1C82", "NVIDIA GeForce GTX 1050 Ti"),
    (r"PCI\VEN_10DE&DEV_1C03", "NVIDIA GeForce GTX 1060 6GB"),
    (r"PCI\VEN_10DE&DEV_1B81", "NVIDIA GeForce GTX 1070"),
]
REALTEK_USB_NET = [
    (r"USB\VID_0BDA&PID_8153", "Realtek USB GbE Family Controller"),
    (r"USB\VID_0BDA&PID_8152", "Realtek USB FE Family Controller"),
]
REALTEK_CARD_READER = [
    (r"PCI\VEN_10EC&DEV_5287", "Realtek PCIE CardReader"),
    (r"PCI\VEN_10EC&DEV_522A", "Realtek PCIE CardReader"),
]

ZH_I219 = "Intel(R) 以太网连接 I219-V 网卡驱动"
EN_I219 = "Intel(R) Ethernet Connection I219-V network driver"
ZH_HDA = "Realtek 高清晰音频驱动"
EN_HDA = "Realtek High Definition Audio driver"
ZH_NV = "NVIDIA GeForce 显卡驱动"
EN_NV = "NVIDIA GeForce display driver"
ZH_USBNET = "Realtek USB 千兆网卡驱动"
EN_USBNET = "Realtek USB GbE network driver"
ZH_CARD = "Realtek PCIE 读卡器驱动"
EN_CARD = "Realtek PCIE card reader driver"


def pkg(path, version, date, vendor, cls, zh, en, entries, size):
    return dict(path=path, version=version, date=date, vendor=vendor, cls=cls,
                zh=zh, en=en, entries=entries, size=size)


# key -> (encoding of the package list, packages)
CATALOGS = {
    "5x86": ("ascii", [
        pkg(r"Drivers\Files\Net\Intel\e1c5132.inf", "11.17.27.0", "2013/02/27", "Intel", "Net",
            "Intel(R) 82574L/82579 千兆网卡驱动", "Intel(R) 82574L/82579 Gigabit network driver",
            [(r"PCI\VEN_8086&DEV_10D3&SUBSYS_00008086", "Intel(R) 82574L Gigabit Network Connection"),
             (r"PCI\VEN_8086&DEV_10D3", "Intel(R) 82574L Gigabit Network Connection"),
             (r"PCI\VEN_8086&DEV_1503", "Intel(R) 82579V Gigabit Network Connection")], 1408),
        pkg(r"Drivers\Files\Audio\Realtek\ALCXWDM.inf", "5.10.0.7116", "2016/01/06", "Realtek", "MEDIA",
            ZH_HDA, EN_HDA, REALTEK_HDA[1:], 2944),
        pkg(r"Drivers\Files\Display\NVIDIA\nv4_disp.inf", "6.14.13.681", "2012/10/02", "NVIDIA", "Display",
            ZH_NV, EN_NV,
            [(r"PCI\VEN_10DE&DEV_0F00", "NVIDIA GeForce GT 630"),
             (r"PCI\VEN_10DE&DEV_1284", "NVIDIA GeForce GT 630")], 3968),
    ]),
    "7x86": ("utf-16-le", [
        pkg(r"Drivers\Files\Net\Intel\e1d6232.inf", "12.18.9.10", "2019/05/21", "Intel", "Net",
            ZH_I219, EN_I219, INTEL_I219, 1216),
        pkg(r"Drivers\Files\Audio\Realtek\HDXRT.inf", "6.0.1.8703", "2019/07/04", "Realtek", "MEDIA",
            ZH_HDA, EN_HDA, REALTEK_HDA, 3008),
        pkg(r"Drivers\Files\Display\NVIDIA\nv_disp.inf", "23.21.13.9124", "2019/04/25", "NVIDIA", "Display",
            ZH_NV, EN_NV, NVIDIA_GEFORCE, 4032),
        pkg(r"Drivers\Files\Net\Realtek\rtux86w7.inf", "7.42.1218.2018", "2019/02/26", "Realtek", "Net",
            ZH_USBNET, EN_USBNET, REALTEK_USB_NET, 704),
    ]),
    "7x64": ("gbk", [
        pkg(r"Drivers\Files\Net\Intel\e1d68x64.inf", "12.18.9.10", "2019/05/21", "Intel", "Net",
            ZH_I219, EN_I219, INTEL_I219, 1280),
        pkg(r"Drivers\Files\Audio\Realtek\HDXRT.inf", "6.0.1.8703", "2019/07/04", "Realtek", "MEDIA",
            ZH_HDA, EN_HDA, REALTEK_HDA, 3072),
        pkg(r"Drivers\Files\Display\NVIDIA\nv_dispi.inf", "25.21.14.1971", "2019/04/25", "NVIDIA", "Display",
            ZH_NV, EN_NV, NVIDIA_GEFORCE, 4096),
        # No archive on disk: a query that picks this package answers size -1.
        pkg(r"Drivers\Files\Net\Realtek\rtux64w7.inf", "7.42.1218.2018", "2019/02/26", "Realtek", "Net",
            ZH_USBNET, EN_USBNET, REALTEK_USB_NET, None),
    ]),
    "8x86": ("ascii", [
        pkg(r"Drivers\Files\Net\Intel\e1d6332.inf", "12.18.9.10", "2019/05/21", "Intel", "Net",
            ZH_I219, EN_I219, INTEL_I219, 1344),
        pkg(r"Drivers\Files\Audio\Realtek\HDXRT.inf", "6.0.1.8703", "2019/07/04", "Realtek", "MEDIA",
            ZH_HDA, EN_HDA, REALTEK_HDA, 3136),
        pkg(r"Drivers\Files\Display\NVIDIA\nv_disp.inf", "23.21.13.9124", "2019/04/25", "NVIDIA", "Display",
            ZH_NV, EN_NV, NVIDIA_GEFORCE, 4160),
        pkg(r"Drivers\Files\CardReader\Realtek\RtsPer.inf", "10.0.14393.31228", "2018/11/12", "Realtek",
            "SDHost", ZH_CARD, EN_CARD, REALTEK_CARD_READER, 896),
    ]),
    "8x64": ("utf-8-sig", [
        pkg(r"Drivers\Files\Net\Intel\e1d63x64.inf", "12.18.9.10", "2019/05/21", "Intel", "Net",
            ZH_I219, EN_I219, INTEL_I219, 1408),
        pkg(r"Drivers\Files\Audio\Realtek\HDXRT.inf", "6.0.1.8703", "2019/07/04", "Realtek", "MEDIA",
            ZH_HDA, EN_HDA, REALTEK_HDA, 3200),
        pkg(r"Drivers\Files\Display\NVIDIA\nv_dispi.inf", "25.21.14.1971", "2019/04/25", "NVIDIA", "Display",
            ZH_NV, EN_NV, NVIDIA_GEFORCE, 4224),
        pkg(r"Drivers\Files\Net\Realtek\rtux64w8.inf", "8.45.1218.2018", "2019/02/26", "Realtek", "Net",
            ZH_USBNET, EN_USBNET, REALTEK_USB_NET, 768),
        pkg(r"Drivers\Files\CardReader\Realtek\RtsPer.inf", "10.0.14393.31228", "2018/11/12", "Realtek",
            "SDHost", ZH_CARD, EN_CARD, REALTEK_CARD_READER, 960),
    ]),
}

# What a 7x64 client sends after its key line: three groups get an update
# (one of them with a missing archive), the audio device is already newer
# than the catalog and the management engine is not in it.
DEVICES_7X64 = [
    "Intel(R) Ethernet Connection I219-V=2018/03/01",
    r"PCI\VEN_8086&DEV_15B8&SUBSYS_00008086&REV_10",
    r"PCI\VEN_8086&DEV_15B8&SUBSYS_00008086",
    r"PCI\VEN_8086&DEV_15B8&CC_020000",
    r"PCI\VEN_8086&DEV_15B8",
    "",
    "Realtek High Definition Audio=2019/08/14",
    r"HDAUDIO\FUNC_01&VEN_10EC&DEV_0892&SUBSYS_1458A0C3&REV_1003",
    r"HDAUDIO\FUNC_01&VEN_10EC&DEV_0892&SUBSYS_1458A0C3",
    r"HDAUDIO\FUNC_01&VEN_10EC&DEV_0892",
    "",
    "NVIDIA GeForce GTX 1050 Ti=2018/11/20",
    r"PCI\VEN_10DE&DEV_1C82&SUBSYS_8613103C&REV_A1",
    r"PCI\VEN_10DE&DEV_1C82&SUBSYS_8613103C",
    r"PCI\VEN_10DE&DEV_1C82",
    "",
    "Realtek USB GbE Family Controller=2017/05/03",
    r"USB\VID_0BDA&PID_8153&REV_3000",
    r"USB\VID_0BDA&PID_8153",
    "",
    "Intel(R) Management Engine Interface=2017/10/19",
    r"PCI\VEN_8086&DEV_A13A&SUBSYS_86941043&REV_31",
    r"PCI\VEN_8086&DEV_A13A",
]


def catalog_lines(key, encoding, packages):
    """The package list and index lines of one catalog."""
    hwids = []
    index = []
    chinese = encoding != "ascii"
    for p in packages:
        b = len(hwids)
        hwids += [p["path"], p["version"], p["date"], p["vendor"],
                  p["zh"] if chinese else p["en"],
                  p["cls"], CLASS_GUIDS[p["cls"]], str(len(p["entries"]))]
        for k, (hwid, value) in enumerate(p["entries"]):
            hwids.append(f"{hwid}={value}")
            index.append(f"{hwid}={p['date']},{b},{k}")
        hwids.append("")
    return hwids, index


def write_text(path, lines, encoding):
    text = "".join(line + "\r\n" for line in lines)
    if encoding == "utf-16-le":
        data = b"\xff\xfe" + text.encode("utf-16-le")
    elif encoding == "utf-8-sig":
        data = text.encode("utf-8-sig")
    else:
        data = text.encode(encoding)
    with open(path, "wb") as f:
        f.write(data)


def archive_path(root, key, path):
    """<root>/Drivers/<key>/<dirs>.7z for a package path Drivers\\Files\\<dirs>\\<file>."""
    rel = path.replace("Drivers\\Files", "Drivers\\" + key)
    parts = rel.split("\\")[:-1]
    return os.path.join(root, *parts[:-1], parts[-1] + ".7z")


def placeholder(key, path, size):
    head = f"placeholder archive for {path} ({key}); not a real archive\r\n".encode("ascii")
    filler = b"0123456789abcdef" * ((size // 16) + 1)
    return (head + filler)[:size]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "examples")
    out = os.path.normpath(out)
    os.makedirs(out, exist_ok=True)
    root = os.path.join(out, "packages")
    if os.path.isdir(root):
        shutil.rmtree(root)
    for key, (encoding, packages) in CATALOGS.items():
        hwids, index = catalog_lines(key, encoding, packages)
        write_text(os.path.join(out, f"HwidsList_{key}.txt"), hwids, encoding)
        write_text(os.path.join(out, f"IndexList_{key}.txt"), index, "ascii")
        for p in packages:
            if p["size"] is None:
                continue
            target = archive_path(root, key, p["path"])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(placeholder(key, p["path"], p["size"]))
    write_text(os.path.join(out, "devices_7x64.txt"), DEVICES_7X64, "ascii")


if __name__ == "__main__":
    main()
