#!/usr/bin/env python3
"""inf_tree_gen.py - a tree of vendors' driver folders, as the catalog build reads them.

    bench/inf_tree_gen.py TARGET [--infs N] [--seed S]

Writes TARGET/Drivers/Files/<Class>/<Vendor>/<Product>_<version>/<name>.inf
(default N = 20 000 INF files), each with its .sys and .cat beside it, and
TARGET/inf_tree_gen.json with what was made. The same N and seed give the
same bytes. The files are shaped like the INF files vendors ship:

- encodings: about three quarters UTF-16LE after FF FE, a tenth UTF-8 after
  EF BB BF, the rest 8-bit without a mark (plain ASCII, GBK with a Chinese
  [Strings.0804], or CP1252 with German or French strings); CR LF line ends,
  a few with LF only;
- [Version] with Signature, Class, ClassGuid, Provider=%ProviderName%,
  DriverVer=mm/dd/yyyy,w.x.y.z (some with one-digit months and days) and
  CatalogFile;
- [Manufacturer] with mixes of decorations (undecorated, NTx86, NTx86.5.1,
  NTx86.6.1, NTamd64, NTamd64.6.1, NTamd64.6.2, NTamd64.10.0, a build
  number, NTia64; some INF files for amd64 only), their models sections, some
  of them empty on purpose (not for that OS), and now and then a models
  section nothing refers to;
- models lines `%DevDesc12% = Install, <hardware ID>[, <compatible ID>...]`
  for PCI, USB, HDAUDIO, ACPI and HID devices, 10 to 400 per INF (fewer for
  ACPI and HID devices, which have no subsystem variants), a few
  continued over two lines with `\\`, a few with a comment after them;
- the rest a reader skips: install, .Services and .HW sections, AddReg
  sections of dozens of registry lines (binary values continued over lines),
  CopyFiles, SourceDisksNames/Files, `;` comments (also inside quoted
  strings), and a [Strings] section of hundreds of entries (quoted values
  with commas, `""` inside quotes, some values unquoted) followed by
  localized [Strings.0804] (Chinese) and others (0404, 0407, 040c, 0411);
- sizes from about 5 000 to 300 000 characters (UTF-16 doubles the bytes);
- older and newer releases of one driver in sibling folders, sharing hardware
  IDs with other dates and versions, and a few OEM repackagings of another
  vendor's driver under the OEM's folder;
- beside each INF a .sys and a .cat of random bytes (1 to 8 KB).

Progress goes to standard error; the figures of the tree to standard output.
"""
import argparse
import json
import math
import os
import random
import sys
import time

GENERATOR_VERSION = 2  # raised whenever the same seed gives other bytes, so that no older tree is reused
MANIFEST = "inf_tree_gen.json"

# Device classes: name, class GUID, weight, buses (weighted), registry block kind, nouns for descriptions.
CLASSES = [
    ("Net", "{4d36e972-e325-11ce-bfc1-08002be10318}", 18, (("PCI", 8), ("USB", 2)), "ndi",
     ("Gigabit Network Connection", "Ethernet Controller", "PCIe GbE Family Controller", "Wireless Network Adapter",
      "Wi-Fi 6 AX Adapter", "USB 3.0 Ethernet Adapter", "2.5GbE Family Controller", "Wireless-AC Dual Band")),
    ("MEDIA", "{4d36e96c-e325-11ce-bfc1-08002be10318}", 14, (("HDAUDIO", 8), ("PCI", 1), ("USB", 1)), "reg",
     ("High Definition Audio", "HD Audio Device", "Audio Controller", "USB Audio", "Sound Blaster Audio")),
    ("Display", "{4d36e968-e325-11ce-bfc1-08002be10318}", 12, (("PCI", 1),), "reg",
     ("Graphics", "HD Graphics", "UHD Graphics", "GeForce GTX", "Radeon RX", "Quadro")),
    ("System", "{4d36e97d-e325-11ce-bfc1-08002be10318}", 12, (("PCI", 6), ("ACPI", 4)), "reg",
     ("SMBus Controller", "PCI Express Root Port", "Management Engine Interface", "Serial IO I2C Host Controller",
      "GPIO Controller", "Thermal Subsystem", "LPC Controller", "Dynamic Platform and Thermal Framework")),
    ("USB", "{36fc9e60-c465-11cf-8056-444553540000}", 6, (("PCI", 1),), "reg",
     ("USB 3.0 eXtensible Host Controller", "USB 3.1 Host Controller", "USB Root Hub", "USB 3.2 Controller")),
    ("HDC", "{4d36e96a-e325-11ce-bfc1-08002be10318}", 5, (("PCI", 1),), "reg",
     ("SATA AHCI Controller", "Chipset SATA Controller", "SATA RAID Controller")),
    ("SCSIAdapter", "{4d36e97b-e325-11ce-bfc1-08002be10318}", 5, (("PCI", 1),), "reg",
     ("RAID Controller", "NVMe Controller", "SAS Controller", "Storage Controller")),
    ("Bluetooth", "{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}", 7, (("USB", 1),), "reg",
     ("Wireless Bluetooth", "Bluetooth Adapter", "Bluetooth 5.0 Adapter")),
    ("Camera", "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}", 5, (("USB", 1),), "reg",
     ("Integrated Webcam", "HD Camera", "USB2.0 HD UVC WebCam", "IR Camera")),
    ("HIDClass", "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}", 6, (("ACPI", 6), ("HID", 4)), "reg",
     ("I2C HID Device", "Touchpad", "Precision Touchpad", "Virtual Buttons", "Pen Device")),
    ("Ports", "{4d36e978-e325-11ce-bfc1-08002be10318}", 4, (("USB", 6), ("PCI", 4)), "reg",
     ("USB-to-Serial Comm Port", "Active Management Technology - SOL", "Serial Port")),
    ("Image", "{6bdd1fc6-810f-11d0-bec7-08002be2092f}", 3, (("USB", 1),), "reg",
     ("Scanner", "Fingerprint Sensor", "Document Camera")),
]

# Vendors: folder and section name, brand in descriptions, manufacturer, PCI vendor, USB vendor, ACPI prefix,
# classes.
VENDORS = [
    ("Intel", "Intel(R)", "Intel Corporation", 0x8086, 0x8087, "INT",
     ("Net", "MEDIA", "Display", "System", "USB", "HDC", "SCSIAdapter", "Bluetooth", "HIDClass", "Ports")),
    ("Realtek", "Realtek", "Realtek Semiconductor Corp.", 0x10EC, 0x0BDA, "RTK",
     ("Net", "MEDIA", "Bluetooth", "Camera", "Image")),
    ("NVIDIA", "NVIDIA", "NVIDIA", 0x10DE, 0x0955, "NVDA", ("Display", "MEDIA", "System")),
    ("AMD", "AMD", "Advanced Micro Devices, Inc.", 0x1002, 0x1022, "AMDI",
     ("Display", "MEDIA", "System", "USB", "HDC", "SCSIAdapter")),
    ("Broadcom", "Broadcom", "Broadcom", 0x14E4, 0x0A5C, "BCM", ("Net", "Bluetooth", "SCSIAdapter")),
    ("Qualcomm", "Qualcomm Atheros", "Qualcomm Atheros Communications Inc.", 0x168C, 0x0CF3, "QCOM",
     ("Net", "Bluetooth")),
    ("MediaTek", "MediaTek", "MediaTek Inc.", 0x14C3, 0x0E8D, "MTK", ("Net", "Bluetooth")),
    ("Marvell", "Marvell", "Marvell Semiconductor, Inc.", 0x11AB, 0x1286, "MRVL", ("Net", "HDC", "SCSIAdapter")),
    ("ASMedia", "ASMedia", "ASMedia Technology Inc.", 0x1B21, 0x174C, "ASM", ("USB", "HDC")),
    ("Renesas", "Renesas", "Renesas Electronics", 0x1912, 0x045B, "RNS", ("USB",)),
    ("Conexant", "Conexant", "Conexant Systems, Inc.", 0x14F1, 0x0572, "CNX", ("MEDIA",)),
    ("IDT", "IDT", "Integrated Device Technology", 0x111D, 0x0D8C, "IDT", ("MEDIA",)),
    ("Creative", "Creative", "Creative Technology Ltd", 0x1102, 0x041E, "CTL", ("MEDIA",)),
    ("VIA", "VIA", "VIA Technologies, Inc.", 0x1106, 0x2109, "VIA", ("MEDIA", "USB", "System")),
    ("Synaptics", "Synaptics", "Synaptics Incorporated", 0x1C5C, 0x06CB, "SYNA", ("HIDClass", "Image")),
    ("ELAN", "ELAN", "ELAN Microelectronics Corp.", 0x1C7A, 0x04F3, "ELAN", ("HIDClass", "Image")),
    ("Chicony", "Chicony", "Chicony Electronics", 0x1B85, 0x04F2, "CHCY", ("Camera",)),
    ("Sunplus", "Sunplus", "Sunplus Innovation Technology", 0x1B9F, 0x1BCF, "SNPL", ("Camera",)),
    ("Prolific", "Prolific", "Prolific Technology Inc.", 0x1A73, 0x067B, "PROL", ("Ports",)),
    ("FTDI", "FTDI", "FTDI", 0x1B79, 0x0403, "FTDI", ("Ports",)),
    ("SiliconLabs", "Silicon Labs", "Silicon Laboratories", 0x1AA8, 0x10C4, "SLAB", ("Ports",)),
    ("JMicron", "JMicron", "JMicron Technology Corp.", 0x197B, 0x152D, "JMC", ("HDC", "Image")),
    ("Samsung", "Samsung", "Samsung Electronics Co., Ltd", 0x144D, 0x04E8, "SAMS", ("SCSIAdapter", "Bluetooth")),
]

# OEMs that repackage other vendors' drivers, with their PCI subsystem vendor IDs.
OEMS = [("Dell", 0x1028), ("HP", 0x103C), ("Lenovo", 0x17AA), ("ASUS", 0x1043), ("Acer", 0x1025), ("MSI", 0x1462),
        ("Gigabyte", 0x1458), ("Toshiba", 0x1179), ("Fujitsu", 0x10CF), ("Clevo", 0x1558), ("Sony", 0x104D)]

# Decorations of the models sections in [Manufacturer], with those left empty on purpose, and a weight.
DECORATIONS = [
    (("NTx86", "NTamd64", "NTamd64.6.2"), (), 14),
    (("NTx86.5.1", "NTx86.6.1", "NTamd64.6.1"), (), 8),
    (("NTamd64.10.0",), (), 12),
    ((), (), 5),  # undecorated: [Models] alone
    (("NTx86", "NTx86.6.2", "NTamd64", "NTamd64.6.2"), ("NTx86.6.2", "NTamd64.6.2"), 6),
    (("NTamd64", "NTamd64.6.1", "NTamd64.10.0"), (), 10),
    (("NTx86", "NTamd64", "NTia64"), (), 3),
    (("NTamd64.10.0...17763",), (), 4),
    (("NTx86.6.1", "NTamd64.6.1", "NTx86.6.2", "NTamd64.6.2", "NTamd64.10.0"), (), 8),
    (("NTx86.5.1", "NTamd64"), (), 4),  # with the undecorated section for older systems as well
    (("NTx86", "NTamd64", "NTamd64.6.3"), ("NTx86",), 4),
    (("NTamd64.6.1", "NTamd64.10.0"), ("NTamd64.6.1",), 4),
]

# Word translations for the localized [Strings.<langid>] sections; words without one stay English.
TRANSLATIONS = {
    "0804": (True, {
        "Network": "网络", "Adapter": "适配器", "Controller": "控制器", "Audio": "音频", "Device": "设备",
        "Driver": "驱动程序", "Wireless": "无线", "Ethernet": "以太网", "Connection": "连接", "Gigabit": "千兆位",
        "High": "高", "Definition": "清晰度", "Receive": "接收", "Transmit": "发送", "Buffers": "缓冲区",
        "Enabled": "已启用", "Disabled": "已禁用", "Auto": "自动", "Speed": "速度", "Duplex": "双工",
        "Power": "电源", "Wake": "唤醒", "Mode": "模式", "Interrupt": "中断", "Moderation": "调节",
        "Offload": "卸载", "Checksum": "校验和", "Priority": "优先级", "Flow": "流", "Control": "控制",
        "Jumbo": "巨型", "Packet": "数据包", "Frame": "帧", "Settings": "设置", "Service": "服务",
        "Display": "显示", "Graphics": "图形", "Chipset": "芯片组", "Storage": "存储", "Reader": "读卡器",
        "Camera": "摄像头", "Sensor": "传感器", "Serial": "串行", "Port": "端口", "Host": "主机",
        "Standard": "标准", "Family": "系列", "Bluetooth": "蓝牙", "Disk": "磁盘", "Installation": "安装",
        "Energy": "节能", "Efficient": "高效", "Low": "低", "Latency": "延迟", "Level": "级别", "Rate": "速率",
        "Full": "全", "Half": "半", "Management": "管理", "Saving": "节省", "Engine": "引擎", "Interface": "接口",
        "Root": "根", "Touchpad": "触摸板", "Buttons": "按钮", "Scanner": "扫描仪", "Fingerprint": "指纹",
        "Microphone": "麦克风", "Speaker": "扬声器", "Volume": "音量", "Headphone": "耳机", "Input": "输入",
        "Output": "输出", "Default": "默认", "Thermal": "散热", "Virtual": "虚拟", "Dual": "双", "Band": "频段",
    }),
    "0404": (True, {
        "Network": "網路", "Adapter": "介面卡", "Controller": "控制器", "Audio": "音效", "Device": "裝置",
        "Driver": "驅動程式", "Wireless": "無線", "Ethernet": "乙太網路", "Connection": "連線", "Receive": "接收",
        "Transmit": "傳送", "Buffers": "緩衝區", "Enabled": "已啟用", "Disabled": "已停用", "Auto": "自動",
        "Speed": "速度", "Power": "電源", "Wake": "喚醒", "Mode": "模式", "Settings": "設定", "Service": "服務",
        "Display": "顯示", "Graphics": "圖形", "Storage": "存放裝置", "Camera": "相機", "Port": "連接埠",
        "Bluetooth": "藍牙", "Disk": "磁碟", "Family": "系列", "Priority": "優先順序", "Volume": "音量",
    }),
    "0407": (False, {
        "Network": "Netzwerk", "Device": "Gerät", "Driver": "Treiber", "Wireless": "Drahtlos",
        "Connection": "Verbindung", "Receive": "Empfangen", "Transmit": "Senden", "Buffers": "Puffer",
        "Enabled": "Aktiviert", "Disabled": "Deaktiviert", "Auto": "Automatisch", "Speed": "Geschwindigkeit",
        "Power": "Energie", "Wake": "Reaktivierung", "Mode": "Modus", "Settings": "Einstellungen",
        "Service": "Dienst", "Display": "Anzeige", "Graphics": "Grafik", "Storage": "Speicher",
        "Reader": "Kartenleser", "Camera": "Kamera", "Port": "Anschluss", "Priority": "Priorität",
        "Flow": "Fluss", "Control": "Steuerung", "Disk": "Datenträger", "Volume": "Lautstärke",
        "Interrupt": "Interrupt-Drosselung", "Energy": "Energie", "Efficient": "Effizient",
    }),
    "040c": (False, {
        "Network": "Réseau", "Adapter": "Carte", "Controller": "Contrôleur", "Device": "Périphérique",
        "Driver": "Pilote", "Wireless": "Sans fil", "Connection": "Connexion", "Receive": "Réception",
        "Transmit": "Transmission", "Buffers": "Tampons", "Enabled": "Activé", "Disabled": "Désactivé",
        "Auto": "Automatique", "Speed": "Vitesse", "Power": "Alimentation", "Wake": "Réveil",
        "Settings": "Paramètres", "Display": "Affichage", "Graphics": "Graphiques", "Storage": "Stockage",
        "Reader": "Lecteur", "Camera": "Caméra", "Priority": "Priorité", "Disk": "Disque", "Volume": "Volume",
        "Energy": "Énergie", "Efficient": "Économe",
    }),
    "0411": (True, {
        "Network": "ネットワーク", "Adapter": "アダプター", "Controller": "コントローラー", "Audio": "オーディオ",
        "Device": "デバイス", "Driver": "ドライバー", "Wireless": "ワイヤレス", "Ethernet": "イーサネット",
        "Connection": "接続", "Receive": "受信", "Transmit": "送信", "Buffers": "バッファー", "Enabled": "有効",
        "Disabled": "無効", "Auto": "自動", "Speed": "速度", "Power": "電源", "Wake": "ウェイク",
        "Mode": "モード", "Settings": "設定", "Service": "サービス", "Display": "ディスプレイ",
        "Graphics": "グラフィックス", "Storage": "ストレージ", "Camera": "カメラ", "Port": "ポート",
        "Priority": "優先度", "Disk": "ディスク", "Volume": "音量",
    }),
}

PARAM_WORDS = ("Receive", "Transmit", "Buffers", "Interrupt", "Moderation", "Offload", "Checksum", "Wake", "Priority",
               "Flow", "Control", "Jumbo", "Packet", "Frame", "Energy", "Efficient", "Low", "Latency", "Power",
               "Saving", "Mode", "Speed", "Duplex", "Rate", "Level", "Adaptive", "Inter", "Spacing", "Link",
               "Master", "Pattern", "Match", "Magic", "Queue", "Scaling", "Coalescing", "Segment", "Large", "Send",
               "Volume", "Microphone", "Speaker", "Headphone", "Input", "Output", "Default", "Thermal", "Virtual",
               "Gain", "Boost", "Equalizer", "Policy", "Threshold", "Timer", "Idle", "Selective", "Suspend")
ENUM_VALUES = (("Disabled", "Enabled"), ("Off", "On"), ("Auto", "Low", "Medium", "High", "Extreme"),
               ("Disabled", "Rx Enabled", "Tx Enabled", "Rx & Tx Enabled"),
               ("Auto Negotiation", "10 Mbps Half Duplex", "10 Mbps Full Duplex", "100 Mbps Half Duplex",
                "100 Mbps Full Duplex", "1.0 Gbps Full Duplex"))


def weighted(rng, items, weight_of):
    total = sum(weight_of(x) for x in items)
    r = rng.random() * total
    for x in items:
        r -= weight_of(x)
        if r < 0:
            return x
    return items[-1]


def ident(rng, n, alphabet="ABCDEFGHJKLMNPQRSTUVWXYZ"):
    return "".join(rng.choice(alphabet) for _ in range(n))


def quoted(value):
    return '"' + value.replace('"', '""') + '"'


class Language:
    """Word-by-word translation of English strings, cached, for a localized strings section."""

    def __init__(self, lang):
        self.lang = lang
        self.joined, self.words = TRANSLATIONS[lang]
        self.cache = {}

    def __call__(self, text):
        got = self.cache.get(text)
        if got is None:
            out = []
            for w in text.split(" "):
                t = self.words.get(w)
                if t is None:
                    out.append(w)
                elif self.joined and out and not out[-1].isascii():
                    out[-1] += t
                else:
                    out.append(t)
            got = self.cache[text] = " ".join(out)
        return got


LANGUAGES = {lang: Language(lang) for lang in TRANSLATIONS}


class Block:
    """An AddReg section with the strings it refers to: the bulk of an INF file that a catalog reader skips."""

    def __init__(self, name, text, strings):
        self.name, self.text, self.strings = name, text, strings
        self.size = len(text) + sum(len(k) + len(v) + 8 for k, v in strings) * 2


def ndi_block(rng, i):
    words = rng.sample(PARAM_WORDS[:39], rng.randint(2, 4))
    key = "".join(words) + str(i)
    reg = "*" + key if rng.random() < 0.3 else key
    desc = " ".join(words)
    if rng.random() < 0.15:
        desc += ", " + rng.choice(("Pattern Match", "Auto", "Low Power", "Default"))
    if rng.random() < 0.08:
        desc += "; " + rng.choice(("Low Power Idle", "not with Teaming", "Reboot Needed"))
    pad = " " * rng.randint(0, 8)
    path = f"Ndi\\Params\\{reg}"
    lines = [f"[{key}.reg]", f"; {desc}"] if rng.random() < 0.5 else [f"[{key}.reg]"]
    lines.append(f"HKR, {path},{pad} ParamDesc, 0, %{key}%")
    strings = [(key, desc)]
    if rng.random() < 0.6:
        values = rng.choice(ENUM_VALUES)
        lines.append(f"HKR, {path},{pad} default,   0, \"{rng.randrange(len(values))}\"")
        lines.append(f"HKR, {path},{pad} type,      0, \"enum\"")
        for j, v in enumerate(values):
            skey = f"{key}_{v.replace(' ', '').replace('&', '').replace('.', '')}"
            lines.append(f"HKR, {path}\\Enum,{pad} \"{j}\", 0, %{skey}%")
            strings.append((skey, v))
    else:
        lo = rng.choice((0, 1, 8, 16, 64, 80))
        hi = lo + rng.choice((64, 256, 2048, 4096, 9014))
        lines.append(f"HKR, {path},{pad} default,   0, \"{rng.randint(lo, hi)}\"")
        lines.append(f"HKR, {path},{pad} min,       0, \"{lo}\"")
        lines.append(f"HKR, {path},{pad} max,       0, \"{hi}\"")
        lines.append(f"HKR, {path},{pad} step,      0, \"{rng.choice((1, 8, 16))}\"")
        lines.append(f"HKR, {path},{pad} Base,      0, \"10\"")
        lines.append(f"HKR, {path},{pad} type,      0, \"int\"")
    if rng.random() < 0.3:
        lines.append(f"HKR, {path},{pad} Optional,  0, \"1\"")
    lines.append(f"HKR, , {reg}, 0, \"{rng.randint(0, 3)}\"")
    return Block(f"{key}.reg", "\n".join(lines), strings)


def reg_block(rng, i):
    words = rng.sample(PARAM_WORDS, rng.randint(1, 3))
    key = "".join(words) + str(i)
    root = rng.choice(("HKR", "HKR", "HKR", "HKLM"))
    sub = rng.choice(("GlobalSettings", "Settings", "Parameters", "Config\\" + key, "PowerSettings",
                      "SOFTWARE\\Vendor\\" + key, "EP\\0", "EP\\1\\Settings"))
    lines = [f"[{key}.AddReg]"]
    strings = []
    for j in range(rng.randint(6, 40)):
        kind = rng.random()
        name = f"{rng.choice(PARAM_WORDS)}{rng.choice(PARAM_WORDS)}{j}"
        if kind < 0.55:
            lines.append(f"{root},{sub},{name},0x00010001,0x{rng.randrange(1 << 16):08x}")
        elif kind < 0.7:
            lines.append(f"{root},{sub},{name},,\"{rng.choice(PARAM_WORDS)}\"")
        elif kind < 0.8:
            skey = f"{key}.{name}"
            text = " ".join(rng.sample(PARAM_WORDS, 3))
            if rng.random() < 0.2:
                text += ', "' + rng.choice(PARAM_WORDS) + '"'
            strings.append((skey, text))
            lines.append(f"{root},{sub},{name},0x00000000,%{skey}%")
        elif kind < 0.9:
            lines.append(f"{root},{sub},{name},0x00010000,\"{rng.choice(PARAM_WORDS)}\",\"{rng.choice(PARAM_WORDS)}\"")
        else:
            # A binary value over several lines, each ended by a continuation.
            rows = []
            for _ in range(rng.randint(2, 8)):
                rows.append(",".join(f"{rng.randrange(256):02x}" for _ in range(16)))
            lines.append(f"{root},{sub},{name},0x00000001,\\")
            lines.extend("    " + r + (",\\" if k < len(rows) - 1 else "") for k, r in enumerate(rows))
    return Block(f"{key}.AddReg", "\n".join(lines), strings)


class Pools:
    """Registry blocks made once per tree, from which each INF file takes its bulk."""

    def __init__(self, rng):
        self.blocks = {"ndi": [ndi_block(rng, i) for i in range(700)],
                       "reg": [reg_block(rng, i) for i in range(500)]}


def hex4(rng, lo=0, hi=0xFFFF):
    return rng.randint(lo, hi)


class Part:
    """One INF file of a driver: its devices (over all releases) and the shape of its text."""

    def __init__(self, rng, cls, vendor, bus, stem, product_word, ndev, oem=None, copy_of=None):
        self.cls, self.vendor, self.bus, self.stem = cls, vendor, bus, stem
        self.decorations, self.empty, _ = weighted(rng, DECORATIONS, lambda d: d[2])
        self.amd64_only = all("amd64" in d for d in self.decorations) and self.decorations != ()
        self.name = stem + ("x64" if self.amd64_only and rng.random() < 0.7 else "") + ".inf"
        self.sys_name = stem[:8] + ("64" if self.amd64_only else "") + ".sys"
        self.cat_name = self.name[:-4] + ".cat"
        self.lower = rng.random() < 0.05
        self.desc_style = rng.randrange(3)
        self.align = rng.choice((0, 0, 24, 40))
        self.size_target = int(min(300_000, max(5_000, rng.lognormvariate(math.log(10_500), 0.85))))
        self.compat_share = rng.choice((0.0, 0.1, 0.3, 0.6))
        self.unreferenced = rng.random() < 0.05
        self.extra_mfg = rng.random() < 0.08
        self.oem = oem
        if copy_of is not None:
            self.chips, self.devices, self.installs = copy_of.chips, copy_of.devices, copy_of.installs
            return
        brand = vendor[1]
        noun = rng.choice(cls[5])
        self.chips = []  # (description, install base)
        nchips = max(1, min(60, ndev // rng.choice((1, 2, 4, 8, 16, 30))))
        installs = [f"{product_word}_{ident(rng, 3)}" for _ in range(min(nchips, rng.randint(2, 14)))]
        self.installs = installs
        for c in range(nchips):
            model = rng.choice(("", "(2) ", "(7) ", "Pro ", "Mobile ", "Family ")) + \
                f"{ident(rng, rng.randint(1, 2))}{rng.randint(100, 9999)}{rng.choice(('', '-V', '-LM', 'M', 'E'))}"
            desc = f"{brand} {model} {noun}"
            if rng.random() < 0.03:
                desc += ", " + rng.choice(("Rev B", "OEM", "Desktop"))
            self.chips.append((desc, installs[c % len(installs)]))
        self.devices = []  # (chip, hardware ID, compatible IDs)
        ven, usb = vendor[3], vendor[4]
        cc = {"Net": "020000", "MEDIA": "040300", "Display": "030000", "USB": "0C0330", "HDC": "010601",
              "SCSIAdapter": "010802", "System": "0C0500", "Ports": "070002"}.get(cls[0], "088000")
        chip_ids = [rng.randrange(0x0100, 0xFFFF) for _ in range(nchips)]
        seen = {}
        r = rng.random  # draws by hand: randrange costs several times more, for a million IDs
        sub_vendors = (ven, ven) + tuple(o[1] for o in OEMS)
        c = 0
        while len(self.devices) < ndev and c < 4 * ndev:
            chip = c % nchips
            dev = chip_ids[chip]
            c += 1
            sub_ven = oem[1] if oem else sub_vendors[int(r() * len(sub_vendors))]
            sub = f"{int(r() * 0x10000):04X}{sub_ven:04X}"
            rev = int(r() * 0x100)
            compat = ()
            if bus == "PCI":
                base = f"PCI\\VEN_{ven:04X}&DEV_{dev:04X}"
                form = r()
                hwid = f"{base}&SUBSYS_{sub}&REV_{rev:02X}" if form < 0.4 else \
                    f"{base}&SUBSYS_{sub}" if form < 0.8 else base
                if r() < self.compat_share:
                    compat = (f"{base}&REV_{rev:02X}", f"{base}&CC_{cc}")[:1 + (r() < 0.5)]
            elif bus == "USB":
                base = f"USB\\VID_{usb:04X}&PID_{dev:04X}"
                form = r()
                hwid = f"{base}&REV_{int(r() * 0x10000):04X}" if form < 0.3 else \
                    f"{base}&MI_{int(r() * 4):02X}" if form < 0.5 else base
                if r() < self.compat_share:
                    compat = (f"USB\\Class_{rng.choice(('E0', '02', '0E', 'FF'))}&SubClass_01&Prot_01",)
            elif bus == "HDAUDIO":
                base = f"HDAUDIO\\FUNC_01&VEN_{ven:04X}&DEV_{dev:04X}"
                hwid = f"{base}&SUBSYS_{sub}" + (f"&REV_{int(r() * 0x10000):04X}" if r() < 0.3 else "")
                if r() < self.compat_share:
                    compat = (base, f"HDAUDIO\\FUNC_01&VEN_{ven:04X}")[:1 + (r() < 0.5)]
            elif bus == "ACPI":
                prefix = vendor[5]
                hwid = f"ACPI\\{prefix}{dev:04X}" if r() < 0.7 else \
                    f"ACPI\\VEN_{prefix}&DEV_{dev:04X}"
                if r() < self.compat_share:
                    compat = (rng.choice(("*PNP0C50", "ACPI\\PNP0C50", "*PNP0C02")),)
            else:  # HID
                hwid = f"HID\\VID_{usb:04X}&PID_{dev:04X}&Col{1 + int(r() * 4):02d}"
                if r() < self.compat_share:
                    compat = ("HID_DEVICE_SYSTEM_MOUSE",)
            if self.lower:
                hwid, compat = hwid.lower(), tuple(x.lower() for x in compat)
            if hwid not in seen:
                seen[hwid] = True
                self.devices.append((chip, hwid, compat))
        # Listed chip by chip, as vendors write them; a newer release adds the last chips.
        self.devices.sort(key=lambda d: d[0])


class Family:
    """One driver of one vendor: its INF files and its releases, each in a sibling folder of its own."""

    def __init__(self, rng, fid, earlier):
        if earlier and rng.random() < 0.04:
            # An OEM's repackaging of an earlier driver: the same devices under the OEM's folder.
            src = rng.choice(earlier)
            oem = rng.choice(OEMS)
            self.cls, self.vendor, self.folder_vendor = src.cls, src.vendor, oem[0]
            self.product = src.product + "_" + oem[0]
            self.parts = [Part(rng, self.cls, self.vendor, p.bus, p.stem, self.product, 0, oem=oem, copy_of=p)
                          for p in src.parts]
        else:
            self.cls = weighted(rng, CLASSES, lambda c: c[2])
            self.vendor = rng.choice([v for v in VENDORS if self.cls[0] in v[6]])
            self.folder_vendor = self.vendor[0]
            bus = weighted(rng, self.cls[3], lambda b: b[1])[0]
            self.product = f"{self.cls[0][:3].upper()}_{ident(rng, 2)}{rng.randint(10, 999)}"
            nparts = 1 if rng.random() < 0.88 else rng.randint(2, 3) if rng.random() < 0.6 else rng.randint(4, 8)
            self.parts = []
            for p in range(nparts):
                ndev = int(round(10 * math.exp(rng.random() ** 1.8 * math.log(40))))
                if nparts > 3:
                    ndev = min(ndev, 30)
                stem = (self.vendor[0][:2] + ident(rng, rng.randint(2, 5), "abcdefghijklmnopqrstuvwxyz")).lower()
                self.parts.append(Part(rng, self.cls, self.vendor, bus, stem, self.product, ndev))
        self.releases = 1 if rng.random() < 0.6 else rng.randint(2, 3) if rng.random() < 0.85 else 4
        self.version = [rng.randint(1, 30), rng.randint(0, 40), rng.randint(0, 2000), rng.randint(0, 9999)]
        self.date = (rng.randint(2009, 2021), rng.randint(1, 12), rng.randint(1, 28))
        # Each release is newer than the one before it: later date, higher version.
        self.steps = [(0, 0, 0)]
        for _ in range(self.releases - 1):
            b, c, mo = self.steps[-1]
            self.steps.append((b + rng.randint(1, 30), c + rng.randint(1, 500), mo + rng.randint(2, 9)))
        self.short_date = rng.random() < 0.2
        enc = rng.random()
        self.encoding = "utf-16" if enc < 0.75 else "utf-8" if enc < 0.85 else \
            rng.choice(("ascii", "ascii", "gbk", "cp1252"))
        self.crlf = rng.random() < 0.95
        self.mfg_key = rng.choice(("MfgName", "Mfg", self.vendor[0], "ManufacturerName"))

    def release(self, j):
        """Version, date and the share of devices of release j (0 = the oldest)."""
        v = list(self.version)
        b, c, months = self.steps[j]
        v[2] += b
        v[3] += c
        y, m, d = self.date
        m += months
        y, m = y + (m - 1) // 12, (m - 1) % 12 + 1
        share = 1.0 if j == self.releases - 1 else 0.8 + 0.2 * j / self.releases
        return ".".join(map(str, v)), (m, d, y), share


def os_suffix(section):
    """The install sections' suffix for a models section's decoration: its OS version, not its platform."""
    decoration = section[1:]
    for arch in ("NTamd64", "NTx86", "NTia64"):
        decoration = decoration.replace(arch, "")
    return decoration.replace("...", ".")


def render(rng, fam, part, version, date, share, pools):
    """The text of one INF file (lines joined by LF; the caller picks the line end)."""
    cls, vendor = fam.cls, fam.vendor
    m, d, y = date
    datestr = f"{m}/{d}/{y}" if fam.short_date else f"{m:02d}/{d:02d}/{y}"
    ndev = max(1, int(len(part.devices) * share))
    devices = part.devices[:ndev]
    installs = part.installs
    out = []
    add = out.append
    add(";" + "*" * 78)
    add(f";* {part.name} -- {vendor[2]} {cls[0]} driver for {part.chips[0][0]}")
    add(f";* Copyright (c) {y} {vendor[2]}  All rights reserved.")
    add(";" + "*" * 78)
    add("")
    add("[Version]" if rng.random() < 0.9 else "[version]")
    sig = '"$WINDOWS NT$"' if rng.random() < 0.8 else '"$Windows NT$"'
    add(f"Signature   = {sig}")
    add(f"Class       = {cls[0]}")
    add(f"ClassGUID   = {cls[1] if rng.random() < 0.8 else cls[1].upper()}")
    add("Provider    = %ProviderName%")
    add(f"DriverVer   = {datestr},{version}" if rng.random() < 0.9 else f"DriverVer={datestr}, {version} ; release")
    if rng.random() < 0.2:
        add(f"CatalogFile.NTamd64 = {part.cat_name}")
    else:
        add(f"CatalogFile = {part.cat_name}")
    if rng.random() < 0.5:
        add("PnpLockdown = 1")
    add("")
    add("[ControlFlags]")
    add("ExcludeFromSelect = *")
    add("")

    # Manufacturer and models.
    models = vendor[0] if rng.random() < 0.5 else vendor[0] + ".Mfg"
    decos = part.decorations
    add("[Manufacturer]")
    add(f"%{fam.mfg_key}% = {models}" + "".join(", " + x for x in decos))
    if part.extra_mfg:
        add(f"%OemName% = OEM_Models, NTamd64" if decos else "%OemName% = OEM_Models")
    add("")
    sections = ([""] if not decos or "NTx86.5.1" in decos else []) + ["." + x for x in decos]
    if part.unreferenced:
        sections.append(".NTx86.6.0")
    width = part.align
    for si, sec in enumerate(sections):
        add(f"[{models}{sec}]")
        if sec[1:] in part.empty:
            add(f"; no devices for this system")
            add("")
            continue
        suffix = os_suffix(sec)
        add(f"; {cls[0]} devices" if rng.random() < 0.5 else ";")
        for k, (chip, hwid, compat) in enumerate(devices):
            if part.desc_style == 0:
                key = f"DevDesc{chip}"
            elif part.desc_style == 1:
                key = f"{installs[chip % len(installs)]}.DeviceDesc{chip}"
            else:
                key = f"{vendor[0]}.DeviceDesc{chip:04d}"
            left = f"%{key}%"
            if width:
                left = left.ljust(width)
            inst = part.chips[chip][1] + suffix
            line = f"{left} = {inst}, {hwid}"
            if compat:
                if k % 17 == 3:
                    line += ", \\\n" + " " * 8 + ", ".join(compat)
                else:
                    line += ", " + ", ".join(compat)
            if k % 23 == 5:
                line += " ; " + part.chips[chip][0].split(" ")[-1]
            add(line)
        add("")
    if part.extra_mfg:
        add("[OEM_Models.NTamd64]" if decos else "[OEM_Models]")
        chip, hwid, compat = devices[0]
        add(f"%OemDesc% = {part.chips[chip][1]}, {hwid}")
        add("")

    # Install sections: one per install base and decoration.
    blocks = pools.blocks[cls[4]]
    text_len = sum(len(x) for x in out)
    natural = text_len + len(part.chips) * 80 + len(sections) * len(installs) * 400
    budget = part.size_target - natural
    chosen = []
    if budget > 0:
        start = rng.randrange(len(blocks))
        i = 0
        while budget > 0 and i < len(blocks):
            b = blocks[(start + i * 11) % len(blocks)]  # 11 is prime to the pools' sizes: no block twice
            chosen.append(b)
            budget -= b.size
            i += 1
    if not chosen:
        chosen.append(blocks[rng.randrange(len(blocks))])
    service = part.stem[:8]
    per = max(1, len(chosen) // max(1, len(installs)))
    written = {}
    for sec in sections:
        if sec[1:] in part.empty:
            continue
        suffix = os_suffix(sec)
        for ii, inst in enumerate(installs):
            name = inst + suffix
            if name in written:
                continue  # x86 and amd64 models sections share it
            written[name] = True
            mine = chosen[(ii * per) % len(chosen):][:per] or chosen[:1]
            add(f"[{name}]")
            if cls[0] == "Net":
                add(f"Characteristics    = 0x84 ; NCF_HAS_UI | NCF_PHYSICAL")
                add(f"BusType            = 5")
                add(f"*IfType            = 6")
                add(f"*MediaType         = 0")
                add(f"*PhysicalMediaType = 14")
            names = [service + ".reg"] + [b.name for b in mine]
            rows = [", ".join(names[r:r + 4]) for r in range(0, len(names), 4)]
            add("AddReg             = " + (", \\\n" + " " * 21).join(rows))
            add(f"CopyFiles          = {service}.CopyFiles")
            if rng.random() < 0.3:
                add(f"FeatureScore       = 0x{rng.choice((0xFE, 0xFD, 0x80)):02X}")
            add("")
            add(f"[{name}.Services]")
            add(f"AddService = {service}, 2, {service}.Service, {service}.EventLog")
            add("")
            add(f"[{name}.HW]")
            add(f"AddReg = {service}.HW.reg")
            add("")
    add(f"[{service}.HW.reg]")
    add('HKR, Interrupt Management,, 0x00000010')
    add('HKR, Interrupt Management\\MessageSignaledInterruptProperties,, 0x00000010')
    add('HKR, Interrupt Management\\MessageSignaledInterruptProperties, MSISupported, 0x00010001, 1')
    add("")
    add(f"[{service}.reg]")
    add(f"HKR, Ndi,            Service,    0, \"{service}\"")
    add(f"HKR, Ndi\\Interfaces, UpperRange, 0, \"ndis5\"")
    add(f"HKR, , DriverDesc, 0, %{service}.Service.DispName%")
    add("")
    for b in chosen:
        add(b.text)
        add("")
    add(f"[{service}.Service]")
    add(f"DisplayName     = %{service}.Service.DispName%")
    add("ServiceType     = 1 ; %SERVICE_KERNEL_DRIVER%")
    add("StartType       = 3 ; %SERVICE_DEMAND_START%")
    add("ErrorControl    = 1 ; %SERVICE_ERROR_NORMAL%")
    add(f"ServiceBinary   = %12%\\{part.sys_name}")
    add(f"LoadOrderGroup  = {'NDIS' if cls[0] == 'Net' else 'Extended Base'}")
    add("")
    add(f"[{service}.EventLog]")
    add(f"AddReg = {service}.AddEventLog.reg")
    add("")
    add(f"[{service}.AddEventLog.reg]")
    add(f"HKR, , EventMessageFile, 0x00020000, \"%%SystemRoot%%\\System32\\netevent.dll;%12%\\{part.sys_name}\"")
    add("HKR, , TypesSupported,   0x00010001, 7")
    add("")
    add("[DestinationDirs]")
    add("DefaultDestDir = 12")
    add(f"{service}.CopyFiles = 12 ; drivers")
    add("")
    add(f"[{service}.CopyFiles]")
    add(f"{part.sys_name},,,2")
    add("")
    add("[SourceDisksNames]")
    add("1 = %DiskName%,,,")
    add("")
    add("[SourceDisksFiles]")
    add(f"{part.sys_name} = 1,,")
    add("")

    # Strings: the neutral section, then the localized ones.
    strings = [("ProviderName", vendor[0]), (fam.mfg_key, vendor[2]),
               ("DiskName", f"{vendor[1]} {cls[0]} Driver Disk; {vendor[0]} Installation"),
               (f"{service}.Service.DispName", f"{vendor[1]} {part.chips[0][0].split(' ')[-1]} Service")]
    if part.extra_mfg:
        strings += [("OemName", fam.folder_vendor), ("OemDesc", part.chips[devices[0][0]][0])]
    used = {}
    for chip, _, _ in devices:
        used[chip] = True
    for chip in used:
        if part.desc_style == 0:
            key = f"DevDesc{chip}"
        elif part.desc_style == 1:
            key = f"{installs[chip % len(installs)]}.DeviceDesc{chip}"
        else:
            key = f"{vendor[0]}.DeviceDesc{chip:04d}"
        strings.append((key, part.chips[chip][0]))
    for b in chosen:
        strings.extend(b.strings)
    add("[Strings]")
    add(";Non-localizable")
    unquoted = rng.random() < 0.1
    for k, v in strings:
        if unquoted and "," not in v and ";" not in v and '"' not in v:
            add(f"{k} = {v}")
        else:
            add(f"{k} = {quoted(v)}")
    add("")
    add("SERVICE_KERNEL_DRIVER = 1")
    add("SERVICE_DEMAND_START  = 3")
    add("SERVICE_ERROR_NORMAL  = 1")
    add("")
    if fam.encoding in ("utf-16", "utf-8"):
        langs = (["0804"] if rng.random() < 0.6 else []) + [l for l in ("0404", "0407", "040c", "0411")
                                                            if rng.random() < 0.2]
    elif fam.encoding == "gbk":
        langs = ["0804"]
    elif fam.encoding == "cp1252":
        langs = [rng.choice(("0407", "040c"))]
    else:
        langs = []
    for lang in langs:
        tr = LANGUAGES[lang]
        add(f"[Strings.{lang}]")
        for k, v in strings:
            add(f"{k} = {quoted(tr(v))}")
        add("")
    return "\n".join(out)


def encode(fam, text):
    if fam.crlf:
        text = text.replace("\n", "\r\n")
    if fam.encoding == "utf-16":
        return b"\xff\xfe" + text.encode("utf-16-le")
    if fam.encoding == "utf-8":
        return b"\xef\xbb\xbf" + text.encode("utf-8")
    return text.encode(fam.encoding)


def generate(target, infs, seed, progress=True):
    """Writes the tree; returns its figures."""
    t0 = time.monotonic()
    files_root = os.path.join(target, "Drivers", "Files")
    g = random.Random(seed)
    pools = Pools(random.Random(seed * 7919 + 1))
    families = []
    written = 0
    stats = dict(infs=0, folders=0, inf_bytes=0, other_bytes=0, devices=0,
                 by_encoding={}, min_inf_bytes=None, max_inf_bytes=0)
    hwids = {}
    used_folders = {}
    while written < infs:
        fam = Family(g, len(families), families[-200:])
        families.append(fam)
        for j in range(fam.releases):
            if written >= infs:
                break
            rng = random.Random(seed * 1_000_003 + written)
            version, date, share = fam.release(j)
            folder = os.path.join(fam.cls[0], fam.folder_vendor, f"{fam.product}_{version}")
            if folder in used_folders:
                folder += f"_{written}"
            used_folders[folder] = True
            path = os.path.join(files_root, folder)
            os.makedirs(path, exist_ok=True)
            stats["folders"] += 1
            for part in fam.parts:
                if written >= infs:
                    break
                data = encode(fam, render(rng, fam, part, version, date, share, pools))
                with open(os.path.join(path, part.name), "wb") as f:
                    f.write(data)
                for name in (part.sys_name, part.cat_name):
                    blob = rng.randbytes(rng.randint(1024, 8192))
                    with open(os.path.join(path, name), "wb") as f:
                        f.write(blob)
                    stats["other_bytes"] += len(blob)
                n = len(data)
                stats["inf_bytes"] += n
                stats["by_encoding"][fam.encoding] = stats["by_encoding"].get(fam.encoding, 0) + 1
                stats["min_inf_bytes"] = n if stats["min_inf_bytes"] is None else min(stats["min_inf_bytes"], n)
                stats["max_inf_bytes"] = max(stats["max_inf_bytes"], n)
                ndev = max(1, int(len(part.devices) * share))
                stats["devices"] += ndev
                for key in {hwid.upper(): True for _, hwid, _ in part.devices[:ndev]}:
                    hwids[key] = hwids.get(key, 0) + 1
                written += 1
                if progress and written % 2000 == 0:
                    print(f"inf_tree_gen: {written} of {infs} INF files, {stats['inf_bytes'] / 1e6:.0f} MB, "
                          f"{time.monotonic() - t0:.1f} s", file=sys.stderr, flush=True)
    stats["infs"] = written
    stats["distinct_hwids"] = len(hwids)
    stats["hwids_in_several"] = sum(1 for n in hwids.values() if n > 1)
    stats["seconds"] = round(time.monotonic() - t0, 2)
    stats.update(generator=GENERATOR_VERSION, seed=seed, requested=infs)
    with open(os.path.join(target, MANIFEST), "w") as f:
        json.dump(stats, f, indent=1)
    return stats


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("target", help="folder that receives Drivers/Files/...")
    ap.add_argument("--infs", type=int, default=20000, help="INF files to write (default 20000)")
    ap.add_argument("--seed", type=int, default=1, help="another tree of the same shape (default 1)")
    a = ap.parse_args()
    if a.infs < 1:
        sys.exit("inf_tree_gen: --infs must be at least 1")
    if os.path.exists(os.path.join(a.target, "Drivers")):
        sys.exit(f"inf_tree_gen: {os.path.join(a.target, 'Drivers')} exists; give an empty or new folder")
    os.makedirs(a.target, exist_ok=True)
    s = generate(a.target, a.infs, a.seed)
    enc = ", ".join(f"{k} {v}" for k, v in sorted(s["by_encoding"].items()))
    print(f"inf_tree_gen infs={s['infs']} folders={s['folders']} inf_bytes={s['inf_bytes']} "
          f"other_bytes={s['other_bytes']} min_inf_bytes={s['min_inf_bytes']} max_inf_bytes={s['max_inf_bytes']} "
          f"devices={s['devices']} distinct_hwids={s['distinct_hwids']} "
          f"hwids_in_several_infs={s['hwids_in_several']} seconds={s['seconds']}")
    print(f"inf_tree_gen encodings: {enc}", file=sys.stderr)


if __name__ == "__main__":
    main()
