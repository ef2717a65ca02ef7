module memramp.lab/guest

go 1.26
