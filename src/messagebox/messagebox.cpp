// message box
