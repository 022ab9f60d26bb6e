"""skewreg"""
from ._skewreg import *
