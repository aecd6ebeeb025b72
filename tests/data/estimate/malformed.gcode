M221 S100 ; reset flow
M900 K0 ; reset LA

M104 S0 ; turn off temperature
M140 S0 ; turn off heatbed
M107 ; turn off fan
M84 ; disable motors
M73 P100 R0
M73 Q100 S0
; filament used [mm] = 12565.81
; filament used [cm3] = 30.22
; filament used [g] = 37.48
; filament cost = 1.36
; total filament used [g] = 37.48
; total filament cost = 1.36
; estimated printing time (normal mode) = 2h 52m 57
; estimated printing time (silent mode) = 2h 54m 3s

; prusaslicer_config = begin
; bed_shape = 0x0,250x0,250x210,0x210
; gcode_flavor = marlin
; printer_model = MK3S
; silent_mode = 1
; prusaslicer_config = end
