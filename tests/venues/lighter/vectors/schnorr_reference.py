#!/usr/bin/env python3
"""Reference Schnorr signatures, transaction digests and the auth token of the Lighter signer.

Built on the two other scripts here (plain-integer Poseidon2 and the affine ECgFp5 group),
so it shares nothing with the C++ code but the constants. It checks the venue signer
library's three published (key, message, k) -> (s, e) signatures and prints the goldens that
tests/venues/lighter/schnorr_test.cpp and lighter_tx_test.cpp quote: the signatures of the
test transactions and of an auth token, all made with the first published vector's key and k.
"""
import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ecgfp5_reference as ec  # noqa: E402
import poseidon2_reference as ps  # noqa: E402

N = ec.N
GX = ec.f([0xb2ca178ecf4453a1, 0x3c757788836d3ea4, 0x48d7f28a26dafd0b, 0x1e0f15c7fd44c28e,
           0x21fa7ffcc8252211])
G = (GX, ec.mul(GX, ec.f([4])))


def from_limbs(v):
    return sum(x << (64 * i) for i, x in enumerate(v))


def limbs(v):
    return [(v >> (64 * i)) & (2**64 - 1) for i in range(5)]


def public_key(sk):
    return ec.encode(ec.g_mul(sk, G))


def sign(sk, msg, k):
    """msg: five words. Returns (s, e) as integers."""
    w = ec.encode(ec.g_mul(k, G))
    e = from_limbs(ps.hash5(list(w) + list(msg))) % N
    return (k - e * sk) % N, e


def verify(pk, msg, s, e):
    r = ec.g_add(ec.g_mul(s, G), ec.g_mul(e, ec.decode(pk)))
    return from_limbs(ps.hash5(list(ec.encode(r)) + list(msg))) % N == e


def sig_bytes(s, e):
    return s.to_bytes(40, "little") + e.to_bytes(40, "little")


# elliottech/poseidon_crypto, signature/schnorr/schnorr_test.go,
# TestComparativeSchnorrSignAndVerify: (sk, hashed message, k) -> (s, e), limbs.
PUBLISHED = [
    ([12235002942052073545, 1175977464658719998, 8536934969147463310, 6524687619313720391,
      2922072024880609112],
     [8398652514106806347, 11069112711939986896, 9732488227085561369, 18076754337204438535,
      17155407358725346236],
     [5245666847777449560, 15178169970799106939, 4403065012435293749, 15306540389399388999,
      8935555081913173844],
     [6950590877883398434, 17178336263794770543, 11012823478139181320, 16445091359523510936,
      5882925226143600273],
     [4544744459434870309, 4180764085957612004, 3024669018778978615, 15433417688859446606,
      6775027260348937828]),
    ([14609471659974493146, 15558617123161593410, 853367204868339037, 17594253198278631904,
      368396584122947478],
     [14569490467507212064, 2707063505563578676, 7506743487465742335, 12569771346154554175,
      4305083698940175790],
     [1980123857560067020, 10696795398834097509, 3211831869376171671, 6194822139276031840,
      3482023782412490864],
     [15189311883262425203, 16924634885527914505, 11098200095411565797, 11441434601417451505,
      2245797172600273048],
     [4905460437060282008, 9275377852059362729, 10383772785796962929, 6858067464918579610,
      7078247668913970626]),
    ([846395111423676945, 1354180063821346280, 5751371120309175011, 4898038106472090654,
      1076345918732914302],
     [17529153479246803593, 1743712677205511695, 4834285972617397460, 5486672566342530358,
      7254989001695704129],
     [10299597990997564957, 8547298489021408803, 12250978550108858722, 5282281975236198197,
      5328603554431393061],
     [1747989245728027396, 18083435619737379521, 18276259610811995786, 15101757397705334408,
      5007814817019340642],
     [4911725746357568132, 12205663641120664338, 16433506899074513700, 14763562571101437023,
      2547950465160283358]),
]

M64 = 2**64 - 1


def with_attributes(d, attrs):
    """attrs: (key, value) pairs; sorted by key (stable), a key-0 slot contributes value 0."""
    words = []
    for key, value in sorted(attrs, key=lambda a: a[0])[:4]:
        words += [key, 0 if key == 0 else value & M64]
    words += [0] * (8 - len(words))
    return ps.hash5(list(d) + ps.hash5(words))


def main():
    ok = True
    for i, (sk, msg, k, s_exp, e_exp) in enumerate(PUBLISHED):
        s, e = sign(from_limbs(sk), msg, from_limbs(k))
        good = limbs(s) == s_exp and limbs(e) == e_exp
        good &= verify(public_key(from_limbs(sk)), msg, s, e)
        print("published signature %d:" % (i + 1), "match" if good else "MISMATCH")
        ok &= good

    sk = from_limbs(PUBLISHED[0][0])
    k = from_limbs(PUBLISHED[0][2])
    print("key text:", sk.to_bytes(40, "little").hex())
    print("k bytes:", k.to_bytes(40, "little").hex())
    print("public key:", b"".join(v.to_bytes(8, "little") for v in public_key(sk)).hex())

    skip = [(4, 1)]
    cancel = [304, 15, 7, 1700000599000, 5, 3, 1, 42]
    d = ps.hash5(cancel)
    print("cancel D:", ps.hx(d))
    s, e = sign(sk, d, k)
    print("cancel, no attributes, Sig:", base64.b64encode(sig_bytes(s, e)).decode())
    m = with_attributes(d, skip)
    s, e = sign(sk, m, k)
    print("cancel, skip_nonce, message:", ps.hx(m))
    print("cancel, skip_nonce, Sig:", base64.b64encode(sig_bytes(s, e)).decode())
    print("cancel, attributes 7 then 2:", ps.hx(with_attributes(d, [(7, -9), (2, 5)])))

    create = [304, 14, 7, 1700000599000, 5, 4, 0, 42, 1000, 10000, 0, 0, 2, 0, 0,
              1702419200000]
    d = ps.hash5(create)
    s, e = sign(sk, with_attributes(d, skip), k)
    print("create, skip_nonce, Sig:", base64.b64encode(sig_bytes(s, e)).decode())
    create_neg = [304, 14, 7, 1700000599000, 5, 4, 0, -3 & M64, 1000, 0xffffffff, 1, 0, 2, 0,
                  0xfffffff0, -1 & M64]
    print("create, negative client index and expiry, D:", ps.hx(ps.hash5(create_neg)))

    cancel_all = [304, 16, 8, 1700000599000, 5, 3, 2, 1700000300000]
    print("cancel all D:", ps.hx(ps.hash5(cancel_all)))
    modify = [304, 17, 9, 1700000599000, 5, 3, 1, 42, 2000, 10100, 0]
    print("modify D:", ps.hx(ps.hash5(modify)))

    text = b"1700000000:5:3"
    words = [int.from_bytes(text[i:i + 8].ljust(8, b"\0"), "little")
             for i in range(0, len(text), 8)]
    print("token words:", ps.hx(words))
    s, e = sign(sk, ps.hash5(words), k)
    print("token:", text.decode() + ":" + sig_bytes(s, e).hex())
    if "--check" in sys.argv and not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
