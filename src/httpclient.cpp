// httpclient
