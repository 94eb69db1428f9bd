"""A first look at quorixfast: import the engine and show what it offers."""
import numpy as np

import quorixfast._native as native

print("quorixfast._native loaded from", native.__file__)

# Special functions are NumPy ufuncs: they broadcast, accept out= and run on
# the worker pool for large arrays. Complex arguments everywhere.
orders = np.arange(4)[:, None]
z = np.array([0.5, 2.0 + 0.1j, 10.0 + 1.0j])
print("spherical j_n(z), n = 0..3:\n", native.spherical_jn(orders, z))
print("h1_1'(2 + 0.1i) =", native.spherical_hankel1_d(1, 2.0 + 0.1j))
print("J_0.5(-1), the value above the cut:", native.jv(0.5, -1.0))

# Associated Legendre functions (float64 z gives float64) and the angular
# functions pi and tau of vector spherical waves.
print("P_3^1(0.4) =", native.lpmv(1, 3, 0.4), "; P_3^1(1.5 + 0i) =", native.lpmv(1, 3, 1.5 + 0j))
print("pi_21(0.3), tau_21(0.3) =", native.pi_fun(2, 1, 0.3), native.tau_fun(2, 1, 0.3))

# Wigner symbols and rotation functions; labels are integers in [-260, 260].
print("(1 1 2; 0 0 0) =", native.wigner3j(1, 1, 2, 0, 0, 0))
print("d^2_10(pi/3) =", native.wignersmalld(2, 1, 0, np.pi / 3))

# The integrals of the Ewald lattice sums.
print("Gamma(1/2, -2) =", native.incgamma(0.5, -2.0))
print("I_3(1.5 + 0.2i, 0.8) =", native.intkambe(3, 1.5 + 0.2j, 0.8))

# Refractive indices of the two helicities of a chiral medium.
print("n_-, n_+ =", native.refractive_indices(2.25 + 0.01j, 1.0, 0.05))

# Vector waves: the outgoing N wave of degree 2, order 1 at x = k r, in
# spherical components (r, theta, phi), and a helicity plane-wave polarization.
print("N_21(x=2.5, theta=0.7, phi=0.3) =", native.vsw_N(2, 1, 2.5, 0.7, 0.3))
print("A_+ along z =", native.plane_polarization([0, 0, 1], 1, True))

# Errors are ValueError with the message of the first failing element.
try:
    native.yv(1.0, np.array([1.0, 0.0, 2.0]))
except ValueError as error:
    print("yv(1, 0):", error)

native.set_num_threads(2)
print("threads:", native.thread_info()["threads"])
