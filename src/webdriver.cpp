// webdriver
